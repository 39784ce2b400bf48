// A small scripted language server for the tests of the parts that cannot use a real one (there
// is no rust-analyzer here) and for the failure cases real servers do not show on demand.
//
//   fake-language-server [--log FILE] [--publish errors|empty|none|reencoded]
//                        [--publish-updates N] [--publish-while FILE]
//                        [--delay-first-publish MS] [--exit-at-start]
//                        [--no-initialize-answer] [--initialize-error] [--ignore-shutdown]
//                        [--ask-config] [--exit-after-publish] [--stderr-flood BYTES]
//                        [--garbage-on-symbols] [--ignore-exit] [--pid-log FILE]
//                        [--workspace-symbol-answer FILE] [--workspace-symbol-hang]
//                        [--workspace-symbol-error] [--symbols-delay MS]
//                        [--die-on-first-symbols FILE] [--no-versions] [--change-publish-delay MS]
//                        [--publish-before-open] [--stale-pass MS] [--die-on-references]
//                        [--exit-after-open MS] [--orphan-holds-output] [--index-after-open MS]
//                        [--index-when-told MS] [--no-round-for TEXT] [--hide-progress]
//                        [--late-own-list] [--stderr-then-exit CODE]
//
// --log appends every message it receives, one JSON text per line. With --publish errors (the
// default) every opened or changed document gets one error diagnostic per line containing
// "BAD" (at that column); "reencoded" sends the URI back spelled differently. --publish-updates
// publishes for the first N document updates (opens and changes) only; --publish-while only while
// FILE exists. --exit-after-publish exits after publishing for a change.
//
// textDocument/documentSymbol answers from the document's own text: the rest of a line after
// "SYMBOLS:" is sent as the result (every "$URI" replaced by the document's URI); a document
// holding "SYMBOLS-ERROR" gets an error answer and one holding "SYMBOLS-HANG" no answer at all;
// any other document gets null.
//
// Every publication names the document version, as gopls, pyright and rust-analyzer do; not with
// --no-versions. --change-publish-delay publishes a change's diagnostics that much later,
// answering requests meanwhile (later changes do not cancel earlier ones). --publish-before-open
// answers each didOpen with an empty list without a version at once, as a list computed before
// the open and sent late, and publishes the open's own list after the change delay too.
// --stale-pass publishes, that long after each change, the list of the text before it, as a
// server that publishes in passes merges a new pass into the last list of the others.
// --index-after-open, as intelephense does, answers the first didOpen with an empty list at once,
// then announces work with $/progress, ends it that long later and only then publishes the
// document's list (later updates are published as usual).
// --index-when-told, as intelephense with a saved index does, announces a round of work that
// begins and ends at once after initialized, and one more for each workspace/didChangeWatchedFiles:
// it begins 100 ms later and ends MS after that, and then the list of every open document, as its
// text is then, is published. Until it ends a document opened gets an empty list at once (computed
// without what the round indexes), after it its own list at once. With --no-round-for, a telling of
// files whose URIs all hold TEXT begins no round, as intelephense told of a file it excludes; nor
// does one of open documents only, which it reads from their text. A document closed gets an empty
// list marked "isClear" at once, as intelephense clears its list. With --late-own-list, the list
// of its own that the startup index owes the first document opened goes out only as that
// document is next changed or closed (made of the text before), as one held up by a busy server.
// --hide-progress sends no $/progress at all, as a server (or a proxy) that hides its work.
// --stderr-then-exit CODE reads initialize, writes a few lines ending in a missing module's error
// to stderr and exits with CODE, as a server whose installation is broken.
//
// typescript-language-server's typescript.tsserverRequest (workspace/executeCommand) is
// answered as tsserver answers its diagnostics requests about the latest text: the
// semanticDiagnosticsSync one with an error "bad line" per line containing "BAD", the others
// with none. --die-on-references exits at every textDocument/references request.
// --exit-after-open exits that long after the first document was opened, first starting a
// process that holds its output open for a minute with --orphan-holds-output.
//
// --symbols-delay answers every documentSymbol request that much later. --die-on-first-symbols
// exits without answering the first documentSymbol request of all the servers that share FILE
// (it creates FILE), as a crash in the middle of a call would.
//
// textDocument/references answers the same way from a "REFERENCES:" line (also "$URI"
// replaced), not at all for a document holding "REFERENCES-HANG", and otherwise with one
// location at the asked position. A document holding "REFERENCES-SCAN:WORD" gets, as a real
// server would, every line holding WORD in the files under the workspace folder, each file
// read from its open document's text when it is open and from disk when it is not (lines
// holding the marker itself left out), files in path order.
//
// workspace/symbol answers with the JSON text of --workspace-symbol-answer's file, not at all
// with --workspace-symbol-hang, with an error with --workspace-symbol-error, and otherwise with
// two fixed entries (null for the query "null"). --pid-log appends the process id at start.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/json_rpc_frame.hpp"

namespace {

using Json = quorl::json::Value;

struct Options {
  std::string log;
  std::string publish = "errors";
  int publish_updates = -1;
  std::string publish_while;
  bool exit_at_start = false;
  std::optional<int> stderr_then_exit;
  bool no_initialize_answer = false;
  bool initialize_error = false;
  bool ignore_shutdown = false;
  bool ignore_exit = false;
  bool ask_config = false;
  bool exit_after_publish = false;
  size_t stderr_flood = 0;
  int delay_first_publish_ms = 0;
  bool garbage_on_symbols = false;
  std::string workspace_symbol_answer;
  bool workspace_symbol_hang = false;
  bool workspace_symbol_error = false;
  int symbols_delay_ms = 0;
  std::string die_on_first_symbols;
  bool versions = true;
  int change_publish_delay_ms = 0;
  bool publish_before_open = false;
  int stale_pass_ms = -1;
  bool die_on_references = false;
  int exit_after_open_ms = -1;
  bool orphan_holds_output = false;
  int index_after_open_ms = -1;
  int index_when_told_ms = -1;
  std::string no_round_for;
  bool late_own_list = false;
};

using Clock = std::chrono::steady_clock;

// Publications sent later (--change-publish-delay) and the time to exit (--exit-after-open).
struct Timers {
  std::vector<std::pair<Clock::time_point, Json>> publications;
  std::optional<Clock::time_point> exit_at;
};

Timers& timers() {
  static Timers t;
  return t;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::_Exit(3);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// --hide-progress: the server says nothing of its work.
bool& hide_progress() {
  static bool hide = false;
  return hide;
}

void send(const Json& message) {
  if (hide_progress() && message.value("method", "") == "$/progress") return;
  write_all(1, korvane::lsp::frame_message(quorl::json::dump(message)));
}

// The same URI with spaces left bare and escapes in lower case, as some servers write them.
std::string respell(std::string uri) {
  std::string out;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri.compare(i, 3, "%20") == 0) {
      out += ' ';
      i += 2;
    } else if (uri[i] == '%' && i + 2 < uri.size()) {
      out += '%';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(uri[i + 1])));
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(uri[i + 2])));
      i += 2;
    } else {
      out += uri[i];
    }
  }
  return out;
}

// Where "BAD" stands in the text: (0-based line, column) pairs.
std::vector<std::pair<size_t, size_t>> bad_lines(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> found;
  size_t line = 0, start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view row(text.data() + start,
                               (end == std::string::npos ? text.size() : end) - start);
    if (const size_t column = row.find("BAD"); column != std::string_view::npos) {
      found.emplace_back(line, column);
    }
    if (end == std::string::npos) break;
    start = end + 1;
    ++line;
  }
  return found;
}

// An error "bad line" for each line containing "BAD", as the server publishes them.
Json bad_line_diagnostics(const std::string& text) {
  Json diagnostics = Json::array();
  for (const auto& [line, column] : bad_lines(text)) {
    diagnostics.push_back({{"range",
                            {{"start", {{"line", line}, {"character", column}}},
                             {"end", {{"line", line}, {"character", column + 3}}}}},
                           {"severity", 1},
                           {"code", "E1"},
                           {"source", "fake"},
                           {"message", "bad line"}});
  }
  return diagnostics;
}

Json publication(const Options& options, const std::string& uri, const Json& diagnostics,
                 std::optional<int64_t> version) {
  Json message = {{"jsonrpc", "2.0"},
                  {"method", "textDocument/publishDiagnostics"},
                  {"params",
                   {{"uri", options.publish == "reencoded" ? respell(uri) : uri},
                    {"diagnostics", diagnostics}}}};
  if (options.versions && version) message["params"]["version"] = *version;
  return message;
}

// Sends the message at that time; messages due at one time go in the order they were queued.
void send_at(Json message, Clock::time_point at) {
  timers().publications.emplace_back(at, std::move(message));
}

// Sends the message now, or that many milliseconds later.
void send_after(Json message, int delay_ms) {
  if (delay_ms > 0) {
    send_at(std::move(message), Clock::now() + std::chrono::milliseconds(delay_ms));
    return;
  }
  send(message);
}

void publish(const Options& options, const std::string& uri, const std::string& text,
             std::optional<int64_t> version = std::nullopt, int delay_ms = 0) {
  static int published = 0;
  if (options.publish == "none" ||
      (options.publish_updates >= 0 && published >= options.publish_updates)) {
    return;
  }
  if (!options.publish_while.empty() && !std::filesystem::exists(options.publish_while)) return;
  if (published++ == 0 && options.delay_first_publish_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.delay_first_publish_ms));
  }
  const Json diagnostics = options.publish == "empty" ? Json::array() : bad_line_diagnostics(text);
  send_after(publication(options, uri, diagnostics, version), delay_ms);
}

// tsserver's answer to one of its diagnostics requests about text, as
// typescript-language-server's typescript.tsserverRequest returns it.
Json tsserver_answer(const std::string& command, const std::string& text) {
  Json body = Json::array();
  if (command == "semanticDiagnosticsSync") {
    for (const auto& [line, column] : bad_lines(text)) {
      body.push_back({{"start", {{"line", line + 1}, {"offset", column + 1}}},
                      {"end", {{"line", line + 1}, {"offset", column + 4}}},
                      {"text", "bad line"},
                      {"code", 2322},
                      {"category", "error"}});
    }
  }
  return {{"seq", 0},         {"type", "response"}, {"command", command},
          {"request_seq", 1}, {"success", true},    {"body", body}};
}

// Exits, first leaving behind a process that keeps our output open when asked to.
[[noreturn]] void exit_now(const Options& options) {
  if (options.orphan_holds_output && ::fork() == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::_Exit(0);
}

// The latest text of every document, as opened or changed.
std::map<std::string, std::string>& document_texts() {
  static std::map<std::string, std::string> texts;
  return texts;
}

// When the round of work the last workspace/didChangeWatchedFiles began ends (--index-when-told).
Clock::time_point& told_round_ends() {
  static Clock::time_point at;
  return at;
}

// --late-own-list: the document whose list of the startup index is held up ("-" once sent).
std::string& late_own_list_of() {
  static std::string uri;
  return uri;
}

// The workspace folder of initialize, as a path.
std::string& workspace_root() {
  static std::string root;
  return root;
}

// Every line holding word in the files under the workspace folder, open documents read from
// their text.
Json scanned_references(const std::string& word) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(workspace_root(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  Json locations = Json::array();
  for (const auto& file : files) {
    const std::string uri = *korvane::lsp::file_uri_from_path(file);
    std::string text;
    if (const auto open = document_texts().find(uri); open != document_texts().end()) {
      text = open->second;
    } else {
      std::ifstream in(file, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t line = 0;
    for (size_t start = 0; start < text.size(); ++line) {
      const size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view row(text.data() + start, end - start);
      const size_t column = row.find(word);
      if (column != std::string_view::npos && row.find("REFERENCES-SCAN") == std::string::npos) {
        const Json at = {{"line", line}, {"character", column}};
        locations.push_back({{"uri", uri}, {"range", {{"start", at}, {"end", at}}}});
      }
      start = end + 1;
    }
  }
  return locations;
}

// The JSON after marker on its line in text, every "$URI" replaced by uri; none without the
// marker or when it does not parse.
std::optional<Json> scripted_line(const std::string& text, std::string_view marker,
                                  const std::string& uri) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + marker.size();
  std::string line = text.substr(start, text.find('\n', start) - start);
  for (size_t i = line.find("$URI"); i != std::string::npos; i = line.find("$URI", i)) {
    line.replace(i, 4, uri);
    i += uri.size();
  }
  auto parsed = quorl::json::parse(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The scripted documentSymbol answer for a document; none means do not answer.
std::optional<Json> symbols_answer(const Json& id, const std::string& uri) {
  const std::string& text = document_texts()[uri];
  if (text.find("SYMBOLS-HANG") != std::string::npos) return std::nullopt;
  if (text.find("SYMBOLS-ERROR") != std::string::npos) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"error", {{"code", -32603}, {"message", "symbols broke"}}}};
  }
  Json result = scripted_line(text, "SYMBOLS:", uri).value_or(Json());
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

void handle(const Options& options, const Json& message) {
  const std::string method = message.value("method", "");
  const Json params = message.value("params", Json());
  const bool is_request = message.contains("id") && !method.empty();
  const auto answer = [&](Json result) {
    send({{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", std::move(result)}});
  };
  if (auto& held = late_own_list_of();
      !held.empty() && (method == "textDocument/didClose" || method == "textDocument/didChange") &&
      params["textDocument"].value("uri", "") == held) {
    send(publication(options, held, bad_line_diagnostics(document_texts()[held]), std::nullopt));
    held = "-";  // sent: no other document's list is held
  }
  if (method == "initialize") {
    if (params.contains("workspaceFolders") && params["workspaceFolders"].is_array() &&
        !params["workspaceFolders"].empty()) {
      if (auto root = korvane::lsp::file_path_from_uri(
              params["workspaceFolders"][0].value("uri", std::string()))) {
        workspace_root() = root->string();
      }
    }
    if (options.stderr_flood > 0) write_all(2, std::string(options.stderr_flood, 'e'));
    if (options.stderr_then_exit) {
      write_all(2,
                "line 1\nline 2\nline 3\nline 4\nError: Cannot find module "
                "'vscode-languageserver'\n    at start (server.js:1)\n\n");
      std::_Exit(*options.stderr_then_exit);
    }
    if (options.no_initialize_answer) return;
    if (options.initialize_error) {
      send({{"jsonrpc", "2.0"},
            {"id", message["id"]},
            {"error", {{"code", -32603}, {"message", "cannot start"}}}});
      return;
    }
    answer({{"capabilities", {{"textDocumentSync", 1}}}});
  } else if (method == "initialized") {
    if (options.index_when_told_ms >= 0) {
      for (const char* kind : {"begin", "end"}) {
        send({{"jsonrpc", "2.0"},
              {"method", "$/progress"},
              {"params", {{"token", "loading"}, {"value", {{"kind", kind}}}}}});
      }
    }
    if (options.ask_config) {
      send({{"jsonrpc", "2.0"},
            {"id", "cfg"},
            {"method", "workspace/configuration"},
            {"params", {{"items", Json::array()}}}});
    }
  } else if (method == "workspace/didChangeWatchedFiles" && options.index_when_told_ms >= 0) {
    if (std::all_of(params["changes"].begin(), params["changes"].end(), [&](const Json& change) {
          const std::string uri = change.value("uri", "");
          return document_texts().contains(uri) ||
                 (!options.no_round_for.empty() &&
                  uri.find(options.no_round_for) != std::string::npos);
        })) {
      return;
    }
    static int rounds = 0;
    const Json token = "told-" + std::to_string(++rounds);
    const auto begins = Clock::now() + std::chrono::milliseconds(100);
    // One instant for the end and every list that follows it, so that no list can go out first.
    const auto ends = told_round_ends() =
        begins + std::chrono::milliseconds(options.index_when_told_ms);
    send_at({{"jsonrpc", "2.0"},
             {"method", "$/progress"},
             {"params", {{"token", token}, {"value", {{"kind", "begin"}}}}}},
            begins);
    send_at({{"jsonrpc", "2.0"},
             {"method", "$/progress"},
             {"params", {{"token", token}, {"value", {{"kind", "end"}}}}}},
            ends);
    // Each made from the document's text as it is when the round ends.
    for (const auto& [uri, text] : document_texts()) send_at({{"current_list_of", uri}}, ends);
  } else if (method == "textDocument/didOpen" && options.index_when_told_ms >= 0) {
    const std::string& uri = params["textDocument"]["uri"];
    if (options.late_own_list && late_own_list_of().empty()) late_own_list_of() = uri;
    const std::string& text = document_texts()[uri] = params["textDocument"]["text"];
    if (Clock::now() >= told_round_ends()) {
      send(publication(options, uri, bad_line_diagnostics(text), std::nullopt));
      return;
    }
    send(publication(options, uri, Json::array(), std::nullopt));
    // Its own list follows the round's end, queued behind it.
    send_at(publication(options, uri, bad_line_diagnostics(text), std::nullopt), told_round_ends());
  } else if (method == "textDocument/didOpen") {
    document_texts()[params["textDocument"]["uri"]] = params["textDocument"]["text"];
    if (options.exit_after_open_ms >= 0 && !timers().exit_at) {
      timers().exit_at = Clock::now() + std::chrono::milliseconds(options.exit_after_open_ms);
    }
    const std::string& uri = params["textDocument"]["uri"];
    int delay_ms = 0;
    static bool indexed = false;
    if (options.index_after_open_ms >= 0 && !indexed) {
      indexed = true;
      send(publication(options, uri, Json::array(), std::nullopt));
      const Json token = "indexing";
      send({{"jsonrpc", "2.0"},
            {"method", "$/progress"},
            {"params", {{"token", token}, {"value", {{"kind", "begin"}, {"title", "indexing"}}}}}});
      // Sent in the order they were queued: the end, then the list.
      send_after({{"jsonrpc", "2.0"},
                  {"method", "$/progress"},
                  {"params", {{"token", token}, {"value", {{"kind", "end"}}}}}},
                 options.index_after_open_ms);
      delay_ms = options.index_after_open_ms;
    }
    if (options.publish_before_open) {
      send(publication(options, uri, Json::array(), std::nullopt));
      delay_ms = options.change_publish_delay_ms;
    }
    publish(options, uri, params["textDocument"]["text"],
            params["textDocument"].value("version", int64_t{1}), delay_ms);
  } else if (method == "textDocument/didChange") {
    const std::string& uri = params["textDocument"]["uri"];
    const std::string before = document_texts()[uri];
    document_texts()[uri] = params["contentChanges"][0]["text"];
    if (options.stale_pass_ms >= 0) {
      send_after(publication(options, uri, bad_line_diagnostics(before), std::nullopt),
                 options.stale_pass_ms);
    }
    publish(options, uri, params["contentChanges"][0]["text"],
            params["textDocument"].value("version", int64_t{0}), options.change_publish_delay_ms);
    if (options.exit_after_publish) std::exit(0);
  } else if (method == "textDocument/didClose") {
    const std::string uri = params["textDocument"]["uri"];
    document_texts().erase(uri);
    if (options.index_when_told_ms >= 0) {
      Json cleared = publication(options, uri, Json::array(), std::nullopt);
      cleared["params"]["isClear"] = true;
      send(cleared);
    }
  } else if (method == "textDocument/documentSymbol") {
    if (options.symbols_delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.symbols_delay_ms));
    }
    if (options.garbage_on_symbols) write_all(1, "Content-Length: nope\r\n\r\n");
    if (!options.die_on_first_symbols.empty() &&
        !std::filesystem::exists(options.die_on_first_symbols)) {
      std::ofstream(options.die_on_first_symbols) << "died\n";
      std::_Exit(1);
    }
    if (auto reply = symbols_answer(message["id"], params["textDocument"]["uri"])) send(*reply);
  } else if (method == "textDocument/references") {
    if (options.die_on_references) std::_Exit(1);
    const std::string& text = document_texts()[params["textDocument"]["uri"]];
    if (text.find("REFERENCES-HANG") != std::string::npos) return;
    if (const size_t scan = text.find("REFERENCES-SCAN:"); scan != std::string::npos) {
      const size_t start = scan + std::string_view("REFERENCES-SCAN:").size();
      const size_t end = text.find_first_of(" \n", start);
      answer(scanned_references(text.substr(start, end - start)));
      return;
    }
    if (auto scripted = scripted_line(text, "REFERENCES:", params["textDocument"]["uri"])) {
      answer(std::move(*scripted));
      return;
    }
    answer(
        Json::array({{{"uri", params["textDocument"]["uri"]},
                      {"range", {{"start", params["position"]}, {"end", params["position"]}}}}}));
  } else if (method == "workspace/symbol") {
    if (options.workspace_symbol_hang) return;
    if (options.workspace_symbol_error) {
      send({{"jsonrpc", "2.0"},
            {"id", message["id"]},
            {"error", {{"code", -32603}, {"message", "index broke"}}}});
      return;
    }
    if (!options.workspace_symbol_answer.empty()) {
      std::ifstream in(options.workspace_symbol_answer);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      answer(*quorl::json::parse(text));
      return;
    }
    if (params["query"] == "null") {
      answer(nullptr);
    } else {
      const Json range = {{"start", {{"line", 0}, {"character", 0}}},
                          {"end", {{"line", 0}, {"character", 1}}}};
      answer(Json::array(
          {{{"name", "Ranged"},
            {"kind", 5},
            {"location", {{"uri", "file:///w/a.rs"}, {"range", range}}},
            {"containerName", "m"}},
           {{"name", "UriOnly"}, {"kind", 12}, {"location", {{"uri", "file:///w/b.rs"}}}}}));
    }
  } else if (method == "workspace/executeCommand" &&
             params.value("command", "") == "typescript.tsserverRequest") {
    const Json& arguments = params["arguments"];
    answer(tsserver_answer(arguments[0].get<std::string>(),
                           document_texts()[arguments[1].value("file", std::string())]));
  } else if (method == "shutdown") {
    if (!options.ignore_shutdown) answer(nullptr);
  } else if (method == "exit") {
    if (!options.ignore_exit) std::exit(0);
  } else if (is_request) {
    send({{"jsonrpc", "2.0"},
          {"id", message["id"]},
          {"error", {{"code", -32601}, {"message", "unhandled " + method}}}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--log")
      options.log = value();
    else if (arg == "--publish")
      options.publish = value();
    else if (arg == "--publish-updates")
      options.publish_updates = std::stoi(value());
    else if (arg == "--publish-while")
      options.publish_while = value();
    else if (arg == "--exit-at-start")
      options.exit_at_start = true;
    else if (arg == "--stderr-then-exit")
      options.stderr_then_exit = std::stoi(value());
    else if (arg == "--no-initialize-answer")
      options.no_initialize_answer = true;
    else if (arg == "--initialize-error")
      options.initialize_error = true;
    else if (arg == "--ignore-shutdown")
      options.ignore_shutdown = true;
    else if (arg == "--ignore-exit")
      options.ignore_exit = true;
    else if (arg == "--ask-config")
      options.ask_config = true;
    else if (arg == "--exit-after-publish")
      options.exit_after_publish = true;
    else if (arg == "--stderr-flood")
      options.stderr_flood = std::stoul(value());
    else if (arg == "--delay-first-publish")
      options.delay_first_publish_ms = std::stoi(value());
    else if (arg == "--garbage-on-symbols")
      options.garbage_on_symbols = true;
    else if (arg == "--workspace-symbol-answer")
      options.workspace_symbol_answer = value();
    else if (arg == "--workspace-symbol-hang")
      options.workspace_symbol_hang = true;
    else if (arg == "--workspace-symbol-error")
      options.workspace_symbol_error = true;
    else if (arg == "--die-on-first-symbols")
      options.die_on_first_symbols = value();
    else if (arg == "--symbols-delay")
      options.symbols_delay_ms = std::stoi(value());
    else if (arg == "--no-versions")
      options.versions = false;
    else if (arg == "--publish-before-open")
      options.publish_before_open = true;
    else if (arg == "--stale-pass")
      options.stale_pass_ms = std::stoi(value());
    else if (arg == "--change-publish-delay")
      options.change_publish_delay_ms = std::stoi(value());
    else if (arg == "--die-on-references")
      options.die_on_references = true;
    else if (arg == "--exit-after-open")
      options.exit_after_open_ms = std::stoi(value());
    else if (arg == "--orphan-holds-output")
      options.orphan_holds_output = true;
    else if (arg == "--index-after-open")
      options.index_after_open_ms = std::stoi(value());
    else if (arg == "--index-when-told")
      options.index_when_told_ms = std::stoi(value());
    else if (arg == "--no-round-for")
      options.no_round_for = value();
    else if (arg == "--late-own-list")
      options.late_own_list = true;
    else if (arg == "--hide-progress")
      hide_progress() = true;
    else if (arg == "--pid-log")
      std::ofstream(value(), std::ios::app) << ::getpid() << "\n";
  }
  if (options.exit_at_start) return 0;

  korvane::lsp::FrameDecoder decoder;
  char buffer[65536];
  for (;;) {
    // Sends what is due, then waits for input until the next timer.
    int wait_ms = -1;
    for (auto& t = timers(); !t.publications.empty() || t.exit_at;) {
      const auto now = Clock::now();
      if (t.exit_at && *t.exit_at <= now) exit_now(options);
      auto next = t.exit_at.value_or(Clock::time_point::max());
      const auto due =
          std::min_element(t.publications.begin(), t.publications.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
      if (due != t.publications.end() && due->first <= now) {
        if (const auto uri = due->second.find("current_list_of"); uri != due->second.end()) {
          const std::string& text = document_texts()[uri->get<std::string>()];
          send(publication(options, uri->get<std::string>(), bad_line_diagnostics(text),
                           std::nullopt));
        } else {
          send(due->second);
        }
        t.publications.erase(due);
        continue;
      }
      if (due != t.publications.end()) next = std::min(next, due->first);
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
      break;
    }
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, wait_ms) == 0) continue;
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return 0;
    decoder.feed(std::string_view(buffer, static_cast<size_t>(n)));
    for (;;) {
      auto body = decoder.next();
      if (!body) return 2;
      if (!*body) break;
      if (!options.log.empty()) std::ofstream(options.log, std::ios::app) << **body << "\n";
      auto message = quorl::json::parse(**body);
      if (!message) return 2;
      handle(options, *message);
    }
  }
}
