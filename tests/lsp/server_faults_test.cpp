// The symbol tools against servers that die, stall, answer slowly or hold stale documents, and
// against hostile trees: links out of the root, FIFOs, names that are not UTF-8, server
// locations that leave the root. The scripted fake server stands in for the language's server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "json/json_utils.hpp"
#include "json/write.hpp"
#include "lsp_test_support.hpp"
#include "modules/agents/tools/exec_command.hpp"
#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "process/run.hpp"
#include "process_probe.hpp"
#include "tool_edits.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::lsp::server_faults_tests {
namespace {

namespace fs = std::filesystem;
using lsp_testing::LineRecorder;
using lsp_testing::range_json;
using lsp_testing::symbol_json;
using lsp_testing::TempDir;

std::string symbols_line(const std::vector<std::string>& symbols) {
  std::string out = "# SYMBOLS: [";
  for (size_t i = 0; i < symbols.size(); ++i) out += (i > 0 ? "," : "") + symbols[i];
  return out + "]\n";
}

template <typename T>
std::string dump(const T& value) {
  return quorl::json::value_to_json_string(quorl::json::to_value(value));
}

// Waits that leave the row's request timeout as it is: the cold limit has its own test.
SessionWaits without_cold_requests() {
  SessionWaits waits;
  waits.cold_request = std::chrono::milliseconds(0);
  return waits;
}

// A Python project under dir/project served by the fake server (logging what it receives to
// dir/server.log and its process ids to dir/pids), and the registry that finds only it.
struct FakeProject {
  TempDir dir;
  fs::path root = dir / "project";
  fs::path log = dir / "server.log";
  fs::path pid_log = dir / "pids";
  LineRecorder lines;
  std::shared_ptr<LspRegistry> registry;
  std::optional<lsp_testing::ToolEdits> tools;

  // The fake stands in for the server of the language whose files have the extension.
  explicit FakeProject(const std::vector<std::string>& args = {},
                       std::chrono::milliseconds call_limit = kSymbolCallLimit,
                       std::string_view extension = "py",
                       SessionWaits waits = without_cold_requests()) {
    fs::create_directories(root);
    std::vector<std::string> all = {"--log", log.string(), "--pid-log", pid_log.string()};
    all.insert(all.end(), args.begin(), args.end());
    const LanguageConfig& language = *lookup_by_extension(extension);
    lsp_testing::write_fake_server(dir, std::string(language.command), all);
    registry =
        std::make_shared<LspRegistry>(ServerSearch{(dir / "bin").string(), dir / "no-home", {}},
                                      lines.sink(), walk::GitEnvironment{}, waits, call_limit);
    tools.emplace(root, registry);
    write(std::string(language.markers.front()),
          language.id == "python" ? "[project]\nname = \"demo\"\n" : "{}\n");
  }
  // What write_file reports about the file's diagnostics: their "line:message" texts, why there
  // are none, or "no diagnostics key".
  std::string edit(const std::string& name, const std::string& text) {
    const auto out = tools->write(name, text);
    if (const auto messages = lsp_testing::diagnostic_messages(out)) {
      return ::testing::PrintToString(*messages);
    }
    return out.value("diagnostics_unavailable", std::string("no diagnostics key"));
  }
  fs::path write(const std::string& name, const std::string& content) {
    return dir.write("project/" + name, content);
  }
  std::string uri(const std::string& name) const { return *file_uri_from_path(root / name); }
  SymbolSearchReport search(std::string_view query) {
    return registry->search_symbols(root, query, std::nullopt, 20);
  }
  std::shared_ptr<LspSession> session(std::string_view extension = "py") {
    const LanguageConfig& language = *lookup_by_extension(extension);
    return registry->session_for(root, language, dir / "bin" / std::string(language.command));
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(pid_log);
    for (std::string line; std::getline(in, line);) out.push_back(std::stoi(line));
    return out;
  }
  size_t requests(const std::string& method) const {
    return lsp_testing::received_method(log, method).size();
  }
  size_t count_lines_starting(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& line : lines.lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

std::vector<std::string> names(const std::vector<SymbolMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.name + "@" + m.path);
  return out;
}

// Kills the server process and waits until it has exited.
void kill_server(pid_t pid) {
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(test::eventually([&] { return !test::process_alive(pid); }));
}

TEST(DeadServer, IsDiscardedAndTheNextOperationStartsAnotherEveryTime) {
  FakeProject p;
  p.write("pkg/a.py", symbols_line({symbol_json("Greeter", 5, 0, 3)}));
  p.write("pkg/b.py", symbols_line({symbol_json("Helper", 12, 0, 3)}));
  ASSERT_EQ(p.search("Greeter").status, "matches");
  ASSERT_EQ(p.pids().size(), 1u);

  // It dies between calls; then a file changes, so its symbols must come from a server.
  kill_server(p.pids()[0]);
  p.write("pkg/a.py",
          symbols_line({symbol_json("Greeter", 5, 0, 3), symbol_json("GreeterFactory", 5, 4, 6)}));
  const auto after = p.search("Greeter");
  EXPECT_EQ(after.status, "matches") << ::testing::PrintToString(after.failures);
  EXPECT_TRUE(after.failures.empty());
  EXPECT_EQ(names(after.symbols),
            (std::vector<std::string>{"Greeter@pkg/a.py", "GreeterFactory@pkg/a.py"}));
  ASSERT_EQ(p.pids().size(), 2u);
  EXPECT_EQ(p.lines.count("lsp[python]: server for " + p.root.string() +
                          " has stopped \u2014 discarding it"),
            1u);

  // The language stays on: each server answered before it died, so the next call starts
  // another at once, however many die (an agent's `pkill node`, run twice).
  kill_server(p.pids()[1]);
  const auto overview = p.registry->symbols_overview(p.root, "pkg/a.py", 0);
  EXPECT_EQ(overview.status, "matches") << dump(overview);
  EXPECT_EQ(dump(overview.failures), "[]");
  EXPECT_EQ(p.pids().size(), 3u);
  EXPECT_EQ(p.count_lines_starting("lsp[python]: pyright-langserver failed"), 0u);
}

TEST(StalledServer, ASlowFileIsSkippedAndTheLiveServerKept) {
  FakeProject p;
  p.write("pkg/a.py", "SYMBOLS-HANG\n");
  p.write("pkg/b.py", symbols_line({symbol_json("Widget", 5, 0, 3)}));
  const auto report = p.search("Widget");
  // The file after (or before) the slow one is indexed, the slow one named.
  EXPECT_EQ(names(report.symbols), std::vector<std::string>{"Widget@pkg/b.py"});
  const std::string skipped =
      R"x([{"language":"python","reason":"pkg/a.py: documentSymbol timed out after 5000ms )x"
      R"x((skipped until the file changes)"}])x";
  EXPECT_EQ(dump(report.failures), skipped);
  EXPECT_EQ(p.count_lines_starting("lsp[python]: documentSymbol for pkg/a.py not answered"), 1u);
  // The server was neither discarded nor counted as failing: the next call uses it.
  EXPECT_EQ(p.registry->symbols_overview(p.root, "pkg/b.py", 0).status, "matches");
  EXPECT_EQ(p.pids().size(), 1u);

  // It is not asked again while it stays as it is: later searches and lookups by name skip it
  // at once, and name it.
  const auto asked_for_a = [&] {
    size_t n = 0;
    for (const auto& m : lsp_testing::received_method(p.log, "textDocument/documentSymbol")) {
      n += m["params"]["textDocument"]["uri"] == p.uri("pkg/a.py") ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(asked_for_a(), 1u);
  EXPECT_EQ(dump(p.search("Widget").failures), skipped);
  const auto by_name = p.registry->find_references(std::nullopt, std::nullopt, p.root, "Widget",
                                                   std::nullopt, std::nullopt, 50, false);
  EXPECT_EQ(by_name.status, "matches") << dump(by_name);
  EXPECT_EQ(dump(by_name.failures), skipped);
  EXPECT_EQ(asked_for_a(), 1u);
  // Changed, it is asked again.
  p.write("pkg/a.py", symbols_line({symbol_json("Gadget", 5, 0, 3)}));
  EXPECT_EQ(names(p.search("Gadget").symbols), std::vector<std::string>{"Gadget@pkg/a.py"});
  EXPECT_EQ(asked_for_a(), 2u);
}

TEST(DeadServer, TheCallThatMeetsItIsAnsweredByItsReplacement) {
  TempDir marker;
  FakeProject p({"--die-on-first-symbols", (marker / "died").string()});
  p.write("pkg/a.py", symbols_line({symbol_json("Greeter", 5, 0, 3)}));
  const auto overview = p.registry->symbols_overview(p.root, "pkg/a.py", 0);
  EXPECT_EQ(overview.status, "matches") << dump(overview);
  EXPECT_EQ(p.pids().size(), 2u);
  EXPECT_EQ(p.count_lines_starting("lsp[python]: the server stopped during the call"), 1u);
}

TEST(DeadServer, ALookupByNameWhosePassItCutShortFails) {
  // Both files declare Widget, so the whole project gives two candidates. The first documentSymbol
  // answer comes with a broken frame: every server is gone after one file, the fresh one too.
  FakeProject p({"--garbage-on-symbols"});
  p.write("pkg/a.py", symbols_line({symbol_json("Widget", 5, 0, 3)}));
  p.write("pkg/b.py", symbols_line({symbol_json("Widget", 5, 0, 3)}));
  const auto out = p.registry->find_references(std::nullopt, std::nullopt, p.root, "Widget",
                                               std::nullopt, std::nullopt, 50, false);
  EXPECT_EQ(out.status, "references_failed") << dump(out);
  EXPECT_EQ(dump(out.failures),
            R"x([{"language":"python","reason":"1 of 2 files not indexed: the language server )x"
            R"x(stopped answering (pyright-langserver stopped on this request twice, a fresh )x"
            R"x(server too; the next call starts another)"}])x");
  EXPECT_FALSE(out.target.has_value());
}

TEST(SlowServer, TheCallsTimeLimitEndsTheSearchWithAPartialAnswer) {
  // Each answer takes 300 ms: ten files cannot be indexed within a limit of one second.
  FakeProject p({"--symbols-delay", "300"}, std::chrono::milliseconds(1000));
  for (int i = 0; i < 10; ++i) {
    p.write("pkg/m" + std::to_string(i) + ".py",
            symbols_line({symbol_json("Item" + std::to_string(i), 5, 0, 2)}));
  }
  const auto report = p.search("item");
  EXPECT_EQ(report.status, "partial_index");
  EXPECT_LT(report.indexed_files, 10u);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_TRUE(
      report.failures[0].reason.ends_with(" files not indexed: the call's time limit ran out"))
      << report.failures[0].reason;
  EXPECT_EQ(report.symbols.size(), report.indexed_files);
  // A slow server is no dead one: it stays.
  EXPECT_EQ(p.pids().size(), 1u);
  EXPECT_EQ(p.count_lines_starting("lsp[python]: documentSymbol timed out"), 0u);
}

TEST(StaleDocuments, ReferencesFollowWhatIsOnDisk) {
  FakeProject p;
  // The fake answers references with every line holding use_area in the project's files,
  // reading an open document's text in place of its file, as real servers do.
  p.write("pkg/lib.py", symbols_line({symbol_json("area", 12, 2, 3)}) +
                            "# REFERENCES-SCAN:use_area\n"
                            "def area(w, h):\n"
                            "    return w * h\n");
  const std::string before = "import pkg.lib\nuse_area = 1\n";
  const fs::path use = p.write("pkg/use.py", before);
  p.write("pkg/other.py", symbols_line({symbol_json("Other", 5, 0, 1)}));

  // An edit through the tools leaves its file open on the server; indexing opens the rest.
  ASSERT_TRUE(p.registry->diagnostics_for(p.root, use, before).has_value());
  ASSERT_EQ(p.search("area").status, "matches");
  // Only the edited file stays open: what was opened to index it was closed again.
  EXPECT_EQ(p.session()->ensure_server()->open_document_count(), 1u);

  // Changed outside the tools (sed -i, git checkout, a formatter).
  p.write("pkg/use.py", "import pkg.lib\n\n\nuse_area = 1\n");
  const auto found = p.registry->find_references(3, 5, p.root, "area", std::nullopt,
                                                 std::string("pkg/lib.py"), 50, false);
  EXPECT_EQ(found.status, "matches");
  ASSERT_EQ(found.references.size(), 1u) << dump(found);
  EXPECT_EQ(found.references[0].path, "pkg/use.py");
  EXPECT_EQ(found.references[0].line, 4u);
  EXPECT_EQ(found.references[0].content_around_reference, "3: \n4: use_area = 1");
}

TEST(ReferenceCandidates, NamesakesInsideACandidateAreDroppedAndTheListIsCut) {
  FakeProject p;
  // A function whose parameter and local share its name.
  p.write("pkg/geometry.py",
          symbols_line(
              {symbol_json("area", 12, 1, 4,
                           symbol_json("area", 13, 1, 1) + "," + symbol_json("width", 13, 1, 1) +
                               "," + symbol_json("area", 13, 2, 2))}) +
              "def area(area, width):\n    area = area * width\n    return area\n");
  std::vector<std::string> items;
  for (int i = 0; i < 60; ++i) {
    items.push_back(symbol_json("item" + std::to_string(100 + i), 12, i, i));
  }
  p.write("pkg/items.py", symbols_line(items));

  const auto area = p.registry->find_references(std::nullopt, std::nullopt, p.root, "area",
                                                std::nullopt, std::nullopt, 50, false);
  EXPECT_NE(area.status, "ambiguous_target") << dump(area);
  ASSERT_TRUE(area.target.has_value());
  EXPECT_EQ(area.target->kind, "function");
  EXPECT_EQ(area.candidates.size(), 1u);

  const auto item = p.registry->find_references(std::nullopt, std::nullopt, p.root, "item",
                                                std::nullopt, std::nullopt, 50, false);
  EXPECT_EQ(item.status, "ambiguous_target");
  ASSERT_EQ(item.candidates.size(), 50u);
  EXPECT_EQ(item.candidates.front().name, "item100");
  EXPECT_EQ(item.candidates.back().name, "item149");
  EXPECT_EQ(item.omitted, 10u);
  const std::string text = dump(item);
  EXPECT_NE(text.find(R"("line":50,"column":5,"source":"python"}],"omitted":10,"failures":[])"),
            std::string::npos)
      << text;
  // Nothing cut, nothing said.
  EXPECT_EQ(dump(area).find("omitted"), std::string::npos);
}

TEST(LateServer, EachEditGetsItsOwnDiagnosticsOrIsToldTheyAreLate) {
  // Servers that publish late, as loaded ones do, and in ways that tie a list to no edit; their
  // rows wait 3 s. An error edit, its fix, another error.
  const std::vector<std::string> edits = {"BAD\n", "ok = 1\n", "ok = 1\nBAD\n"};
  const std::string error_1 = "{ \"1:bad line\" }";
  const std::string error_2 = "{ \"2:bad line\" }";
  const std::string late =
      "pyright-langserver published no diagnostics for this edit within 3000ms (it is still "
      "running)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string extension;
    std::vector<std::string> expected;  // per edit
  };
  const Case cases[] = {
      // It names versions.
      {"within the wait", {"--change-publish-delay", "2000"}, "py", {error_1, "{}", error_2}},
      // The error edit's list arrives while the fix is awaited: it is not the fix's.
      {"beyond the wait", {"--change-publish-delay", "4500"}, "py", {error_1, late, late}},
      // gopls publishes an empty list without a version for every file of the workspace, and
      // may send it after the file was opened; then each edit's list comes late.
      {"a list from before the open",
       {"--publish-before-open", "--change-publish-delay", "2000"},
       "go",
       {error_1, "{}", error_2}},
      // Without versions, 2 s after each change: intelephense publishes after every change it
      // reads, so the first list after it has read the edit (and indexed the workspace, which
      // it announces) is the edit's.
      {"without versions, after every change",
       {"--no-versions", "--index-after-open", "0", "--change-publish-delay", "2000"},
       "php",
       {error_1, "{}", error_2}},
      // intelephense publishes an empty list as the file opens, then indexes the workspace and
      // only then publishes the file's list: the first edit is answered by that one.
      {"an early empty list, then indexing",
       {"--no-versions", "--index-after-open", "1500", "--change-publish-delay", "500"},
       "php",
       {error_1, "{}", error_2}},
      // intelephense with a saved index ends its first round at once; it is not told of the file
      // an edit sends, so it begins no second round for it, and its first list answers.
      {"a saved index",
       {"--no-versions", "--index-when-told", "1000", "--change-publish-delay", "500"},
       "php",
       {error_1, "{}", error_2}},
      // A server that hides its work (a proxy that drops $/progress) shows its index built by
      // the list it publishes of its own once indexing ends: from that one on, its lists answer.
      {"no work announced, the index shown by a list of its own",
       {"--no-versions", "--hide-progress", "--index-after-open", "1500", "--change-publish-delay",
        "500"},
       "php",
       {error_1, "{}", error_2}},
      // One that hides its work and built its index before the file opens publishes one list per
      // change: told of the edited file, it indexes it in a round and publishes for it again
      // after, which shows its index built.
      {"no work announced, the index built before the file opens",
       {"--no-versions", "--hide-progress", "--index-when-told", "300", "--change-publish-delay",
        "500"},
       "php",
       {error_1, "{}", error_2}},
      {"an early empty list before pyright's own",
       {"--publish-before-open", "--change-publish-delay", "2000"},
       "py",
       {error_1, "{}", error_2}},
      {"an early empty list before tsserver is asked",
       {"--no-versions", "--publish-before-open", "--change-publish-delay", "2000"},
       "ts",
       {error_1, "{}", error_2}},
      // typescript-language-server names no version, and its lists come late and in passes,
      // the first of which still carries the last text's errors: tsserver is asked.
      {"without versions, late",
       {"--no-versions", "--change-publish-delay", "2000"},
       "ts",
       {error_1, "{}", error_2}},
      {"without versions, in passes",
       {"--no-versions", "--stale-pass", "300", "--change-publish-delay", "1500"},
       "ts",
       {error_1, "{}", error_2}},
  };
  // The rows wait on timers alone: side by side, the table takes as long as its slowest row.
  std::vector<std::future<void>> rows;
  for (const auto& c : cases) {
    rows.push_back(std::async(std::launch::async, [&c, &edits] {
      FakeProject p(c.args, kSymbolCallLimit, c.extension);
      std::vector<std::string> got;
      for (const auto& text : edits) got.push_back(p.edit("src/m." + c.extension, text));
      EXPECT_EQ(got, c.expected) << c.name << "\n" << ::testing::PrintToString(p.lines.lines());
      EXPECT_EQ(p.pids().size(), 1u) << c.name;
    }));
  }
  for (auto& row : rows) row.get();
}

// A server that announces no work and never shows a list made with its index: none of its lists
// can be known complete, so a broken edit is never answered with its empty list, only said to be
// unavailable, with the cause. (The cold wait is cut to 3 s here.)
TEST(LateServer, ListsOfAServerThatHidesItsIndexAreNeverTakenAsComplete) {
  SessionWaits waits = without_cold_requests();
  waits.cold_diagnostics = std::chrono::seconds(3);
  FakeProject p({"--no-versions", "--publish", "empty", "--change-publish-delay", "200"},
                kSymbolCallLimit, "php", waits);
  const std::string unavailable =
      "intelephense announced no work ($/progress) and showed no list made with its index, so "
      "none it published for this edit within 3000ms can be known complete";
  // Started first: an edit's limit counts its server's start, which a loaded machine can stretch
  // past it, and then no list at all would be the cause.
  ASSERT_NE(p.session("php")->ensure_server(), nullptr);
  for (const char* text : {"BAD\n", "ok = 1\n"}) {
    EXPECT_EQ(p.edit("src/m.php", text), unavailable) << ::testing::PrintToString(p.lines.lines());
  }
}

// intelephense takes no notice of a change to a file it has open: a server that hides its work is
// shown the edited file closed, when a lookup opened it, so that told of it, it indexes it in a
// round whose list shows its index built. Once shown, the server is told of the file no more,
// and its lists answer as soon as they come, after a command too: it shows no work a telling owes.
// A list of the startup index that a busy server sends only after the close (made of the text
// closed) counts for nothing: lists count again from the one the close marks.
TEST(LateServer, AServerThatHidesItsWorkIsShownTheEditedFileClosed) {
  for (const bool late_own_list : {false, true}) {
    std::vector<std::string> args = {"--no-versions", "--hide-progress",        "--index-when-told",
                                     "300",           "--change-publish-delay", "200"};
    if (late_own_list) args.push_back("--late-own-list");
    FakeProject p(args, kSymbolCallLimit, "php");
    p.write("src/m.php", "ok = 0\n");
    // As a checkout's: older than the server, which the lookup then tells of nothing.
    for (const char* file : {"src/m.php", "composer.json"}) {
      fs::last_write_time(p.root / file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    const auto found = p.registry->find_references(1, 1, p.root, "ok", std::nullopt,
                                                   std::string("src/m.php"), 10, false);
    ASSERT_EQ(p.requests("textDocument/didOpen"), 1u) << dump(found);
    EXPECT_EQ(p.edit("src/m.php", "BAD\n"), "{ \"1:bad line\" }")
        << late_own_list << ::testing::PrintToString(p.lines.lines());
    EXPECT_EQ(p.edit("src/m.php", "ok = 1\n"), "{}") << late_own_list;
    EXPECT_EQ(p.edit("src/m.php", "ok = 1\nBAD\n"), "{ \"2:bad line\" }") << late_own_list;
    EXPECT_EQ(p.requests("workspace/didChangeWatchedFiles"), 1u) << late_own_list;
    EXPECT_EQ(p.requests("textDocument/didClose"), 1u) << late_own_list;
    const agents::tools::ExecCommand exec(p.root.string(), "sh", p.registry->command_runs());
    auto out = exec.call(
        agents::tools::ExecCommandArgs{"echo '<?php' > src/other.php", std::nullopt, false, false});
    ASSERT_TRUE(out && out->exit_code == 0);
    EXPECT_EQ(p.edit("src/m.php", "BAD\n"), "{ \"1:bad line\" }")
        << late_own_list << ::testing::PrintToString(p.lines.lines());
    EXPECT_EQ(p.requests("workspace/didChangeWatchedFiles"), 2u) << late_own_list;
  }
}

// Told of a file it does not index (intelephense's own exclusions: a vendored package's tests),
// a server begins no work; the program tells it nothing of such a file, so a command that
// changed one costs the next edits nothing. A command that changed a file it indexes is told,
// and its round is waited for: the next edit's list is made with it.
TEST(LateServer, ACommandOnAFileTheServerDoesNotIndexCostsTheNextEditsNothing) {
  FakeProject p({"--no-versions", "--index-when-told", "300", "--no-round-for", "/lib/tests/",
                 "--change-publish-delay", "200"},
                kSymbolCallLimit, "php");
  p.write("src/m.php", "ok = 0\n");
  p.write("vendor/acme/lib/tests/FooTest.php", "<?php\n");
  p.write("vendor/acme/lib/src/Clock.php", "<?php\n");
  // Committed: the vendored files are the project's, looked at as every source file is.
  const auto committed = process::run(process::Command{
      "sh",
      {"-c",
       "git init -q && git add -A && git -c user.name=T -c user.email=t@example.invalid "
       "commit -q -m start"},
      p.root});
  ASSERT_TRUE(committed && committed->status.code == 0);
  // As a checkout's: older than the server, which is then told of none of them.
  for (const char* file : {"src/m.php", "vendor/acme/lib/tests/FooTest.php",
                           "vendor/acme/lib/src/Clock.php", "composer.json"}) {
    fs::last_write_time(p.root / file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  EXPECT_EQ(p.edit("src/m.php", "BAD\n"), "{ \"1:bad line\" }");
  const agents::tools::ExecCommand exec(p.root.string(), "sh", p.registry->command_runs());
  const auto run = [&](const std::string& cmd) {
    auto out = exec.call(agents::tools::ExecCommandArgs{cmd, std::nullopt, false, false});
    EXPECT_TRUE(out && out->exit_code == 0) << cmd;
  };
  run("echo '// x' >> vendor/acme/lib/tests/FooTest.php");
  EXPECT_EQ(p.edit("src/m.php", "ok = 1\n"), "{}") << ::testing::PrintToString(p.lines.lines());
  EXPECT_EQ(p.edit("src/m.php", "ok = 1\nBAD\n"), "{ \"2:bad line\" }");
  const auto told = [&](std::string_view name) {
    size_t count = 0;
    for (const auto& m : lsp_testing::received_method(p.log, "workspace/didChangeWatchedFiles")) {
      for (const auto& change : m["params"]["changes"]) {
        count += change["uri"].get<std::string>().find(name) != std::string::npos ? 1 : 0;
      }
    }
    return count;
  };
  EXPECT_EQ(told("FooTest.php"), 0u);
  run("echo '// x' >> vendor/acme/lib/src/Clock.php");
  EXPECT_EQ(p.edit("src/m.php", "BAD\nok = 1\n"), "{ \"1:bad line\" }");
  EXPECT_EQ(told("Clock.php"), 1u);
}

// A request that a live server does not answer in time, or that stops every server it meets,
// fails alone: the language stays on and the next edit gets its diagnostics.
TEST(OneBadRequest, FailsAloneAndTheLanguageStaysOn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string text;
    int calls;
    std::string reason;
    size_t servers;  // started in all: two per call that stops them, one for the edit
    size_t cancels;
  };
  const std::string code = "def area(w, h):\n    return w * h\n";
  const Case cases[] = {
      // One is enough: the server is neither replaced nor counted as failing.
      {"not answered in time",
       {},
       "# REFERENCES-HANG\n" + code,
       1,
       "textDocument/references timed out after 5000ms",
       1,
       1},
      {"stops every server",
       {"--die-on-references"},
       code,
       2,
       "textDocument/references failed: service stopped (pyright-langserver stopped on this "
       "request twice, a fresh server too; the next call starts another)",
       5,
       0},
  };
  for (const auto& c : cases) {
    FakeProject p(c.args);
    p.write("pkg/geometry.py", c.text);
    for (int call = 0; call < c.calls; ++call) {
      const auto out = p.registry->find_references(2, 5, p.root, "area", std::nullopt,
                                                   std::string("pkg/geometry.py"), 50, false);
      EXPECT_EQ(out.status, "references_failed") << c.name;
      EXPECT_EQ(dump(out.failures), dump(std::vector<SymbolSearchFailure>{{"python", c.reason}}))
          << c.name;
    }
    EXPECT_EQ(p.edit("pkg/geometry.py", "BAD\n" + code), "{ \"1:bad line\" }")
        << c.name << "\n"
        << ::testing::PrintToString(p.lines.lines());
    EXPECT_EQ(p.count_lines_starting("lsp[python]: pyright-langserver failed"), 0u) << c.name;
    EXPECT_EQ(p.pids().size(), c.servers) << c.name;
    EXPECT_EQ(p.requests("$/cancelRequest"), c.cancels) << c.name;
  }
}

// Nothing is published, and each server exits half a second after the edit reaches it: the wait
// ends then, not at the cold limit of 30 s, also when the exit does not close the server's output.
TEST(ServerStoppingDuringAnEdit, IsNoticedAtOnce) {
  for (const bool orphan : {false, true}) {
    std::vector<std::string> args = {"--publish", "none", "--exit-after-open", "500"};
    if (orphan) args.push_back("--orphan-holds-output");
    FakeProject p(args);
    const auto start = std::chrono::steady_clock::now();
    // It stops while the edit's first analysis is awaited, before the edit's text follows the
    // open.
    EXPECT_EQ(p.edit("pkg/m.py", "x = 1\n"),
              "pyright-langserver stopped: service stopped (pyright-langserver stopped on this "
              "request twice, a fresh server too; the next call starts another)")
        << orphan << "\n"
        << ::testing::PrintToString(p.lines.lines());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << orphan;
    EXPECT_EQ(p.pids().size(), 2u) << orphan;
  }
}

struct HostileEntry {
  const char* name;
  void (*make)(const fs::path& at);
};

// Tests are listed by the case's name.
void PrintTo(const HostileEntry& c, std::ostream* os) { *os << c.name; }

class WarmUpEntry : public ::testing::TestWithParam<HostileEntry> {};

TEST_P(WarmUpEntry, IsNeitherReadNorOpened) {
  FakeProject p;
  // Too large to index, so the search falls back on a warm-up, which tries main.py first.
  p.write("gen/huge.py", std::string(2'097'153, 'x'));
  GetParam().make(p.root / "main.py");
  const auto report = p.search("ranged");
  EXPECT_EQ(report.status, "partial_index");
  EXPECT_EQ(dump(report.failures),
            R"([{"language":"python","reason":"gen/huge.py: file is larger than 2097152 bytes"}])");
  std::vector<std::string> warm;
  for (const auto& line : p.lines.lines()) {
    if (line.starts_with("lsp[python]: warm-up")) warm.push_back(line);
  }
  EXPECT_EQ(warm, (std::vector<std::string>{"lsp[python]: warm-up scanning 1 workspace root(s)",
                                            "lsp[python]: warm-up skipped (no py file found)"}));
  EXPECT_EQ(p.requests("textDocument/didOpen"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WarmUpEntry,
    ::testing::Values(
        HostileEntry{"LinkToDevNull",
                     [](const fs::path& at) { fs::create_symlink("/dev/null", at); }},
        HostileEntry{"LinkOutOfTheRoot",
                     [](const fs::path& at) {
                       std::ofstream(at.parent_path().parent_path() / "outside.py") << "x = 1\n";
                       fs::create_symlink("../outside.py", at);
                     }},
        HostileEntry{"Fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileNames, ThoseThatAreNotUtf8AreSkippedWithOneLine) {
  FakeProject p;
  p.write("pkg/na\xFFme.py", symbols_line({symbol_json("Greeter", 5, 0, 2)}));
  p.write("pkg/ok.py", symbols_line({symbol_json("Helper", 5, 0, 2)}));
  const auto first = p.search("Greeter");
  EXPECT_EQ(first.status, "no_matches") << dump(first.symbols);
  EXPECT_EQ(first.indexed_files, 1u);
  EXPECT_EQ(p.search("Helper").status, "matches");
  EXPECT_EQ(p.lines.count("lsp[python]: skipped pkg/na\\xFFme.py: file name is not UTF-8"), 1u);
  EXPECT_EQ(p.count_lines_starting("lsp[python]: skipped "), 1u);
}

TEST(ServerLocations, OnlyThoseWhoseCanonicalPathIsBelowTheRootAreKept) {
  FakeProject p;
  std::ofstream(p.dir / "outside.py") << "SECRET = 1\nSECRET = 2\n";
  fs::create_symlink(p.dir / "outside.py", p.root / "link.py");
  const std::string in_root = p.uri("pkg/use.py");
  const std::string dotted = p.uri("pkg") + "/../../outside.py";
  const std::string linked = p.uri("link.py");
  const auto location = [](const std::string& uri) {
    return "{\"uri\":\"" + uri + "\",\"range\":" + range_json(0, 0, 0, 3) + "}";
  };
  p.write("pkg/lib.py", symbols_line({symbol_json("area", 12, 2, 3)}) + "# REFERENCES: [" +
                            location(dotted) + "," + location(linked) + "," + location(in_root) +
                            "]\ndef area(w, h):\n    return w * h\n");
  p.write("pkg/use.py", "area(1, 2)\n");
  const auto found = p.registry->find_references(3, 5, p.root, "area", std::nullopt,
                                                 std::string("pkg/lib.py"), 50, false);
  EXPECT_EQ(found.status, "matches");
  EXPECT_EQ(dump(found.references),
            R"x([{"path":"pkg/use.py","line":1,"column":1,"source":"python",)x"
            R"x("content_around_reference":"1: area(1, 2)"}])x");
  EXPECT_FALSE(found.limit_applied);
}

TEST(PathArguments, ANulIsRefused) {
  FakeProject p;
  p.write("calc/ops.py", symbols_line({symbol_json("add", 12, 0, 1)}));
  const std::string path("calc/ops.py\0../../etc/passwd", 28);
  const auto overview = p.registry->symbols_overview(p.root, path, 0);
  EXPECT_EQ(overview.status, "workspace_error");
  EXPECT_EQ(dump(overview.failures),
            R"([{"language":"workspace","reason":"Path contains a NUL byte: )"
            R"(calc/ops.py\\0../../etc/passwd"}])");
  const auto references =
      p.registry->find_references(1, 5, p.root, "add", std::nullopt, path, 50, false);
  EXPECT_EQ(references.status, "workspace_error");
  EXPECT_EQ(p.requests("textDocument/documentSymbol"), 0u);
}

}  // namespace
}  // namespace korvane::lsp::server_faults_tests
