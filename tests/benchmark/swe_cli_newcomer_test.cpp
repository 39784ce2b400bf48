// The real korvane-swe binary as a newcomer first meets it: asked for help or its version, given
// the task file as an argument or a setting it does not take, started at a terminal, pointed at
// a wrong address, an https:// one of a plain server, a row with no key or address, a model the
// service does not offer or a file that is no database, started in a work tree with edits of its
// own, and run for a debugger.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "base/env.hpp"
#include "benchmark/settings.hpp"
#include "cli_fixture.hpp"
#include "cli_turns.hpp"
#include "http_client/curl_http_client.hpp"
#include "mock_messages.hpp"
#include "mock_provider.hpp"
#include "plain_answer_server.hpp"
#include "process/child.hpp"
#include "process/run.hpp"

namespace korvane::benchmark::testing {
namespace {

using test_support::text_turn;

const std::string kBinary = std::string(KORVANE_BIN_DIR) + "/korvane-swe";
const std::string kUsage = "usage: korvane-swe < task.json\n";

TEST(SweCliCommandLine, HelpAndVersionAnswerAndOtherArgumentsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_start;  // the whole of standard output begins with this
    std::string err;        // all of standard error
  };
  const auto refused = [](const std::string& arg) {
    return "korvane-swe: unexpected argument '" + arg + "': the task is read on standard input\n" +
           kUsage + "korvane-swe --help tells more\n";
  };
  const Case cases[] = {
      {{"--help"}, 0, kUsage + "\nRuns one benchmark task", ""},
      {{"-h"}, 0, kUsage + "\nRuns one benchmark task", ""},
      {{"--version"}, 0, "korvane-swe 0.6.0\n", ""},
      {{"task.json"}, 2, "", refused("task.json")},
      {{"--help", "task.json"}, 2, "", refused("task.json")},
      {{"--verbose"}, 2, "", refused("--verbose")},
  };
  for (const auto& c : cases) {
    // Standard input is left open and empty: a run would wait on it, and fail once it ended.
    auto ran = process::run(process::Command{kBinary, c.args});
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(ran->status.code, c.code) << c.args[0];
    EXPECT_TRUE(ran->out.bytes.starts_with(c.out_start)) << ran->out.bytes;
    EXPECT_EQ(ran->err.bytes, c.err) << c.args[0];
    if (c.args == std::vector<std::string>{"--help"}) {
      // What the help says of defaults and exits comes from the constants the program uses.
      const std::string told[] = {
          "KORVANE_DB_PATH",
          "KORVANE_PLAIN_START",
          "KORVANE_HTTP_CONNECT_TIMEOUT_MS",
          "(default: " + std::string(kDefaultProviderType) + ")",
          "(default: " + std::string(kDefaultModel) + ")",
          "(default: " + std::to_string(quorl::http_client::kDefaultIdleTimeout.count()) + ")",
          "(default: " + std::to_string(quorl::http_client::kDefaultConnectTimeout.count()) + ")",
          "A switch takes " + std::string(base::kSwitchWords) + ".\n",
          "Exit status:",
          "  2    the command line or a setting was not understood",
          "  " + std::to_string(app::kContextFailedExit) + "  the application context",
          "ends the program by that same\n  signal",
      };
      for (const auto& line : told) {
        EXPECT_NE(ran->out.bytes.find(line), std::string::npos) << line;
      }
      for (const char* mark : {"{default_", "{switch_", "{context_"}) {
        EXPECT_EQ(ran->out.bytes.find(mark), std::string::npos) << mark;
      }
    }
  }
}

// At a terminal the program says where it reads the task before it waits for it; the end of
// the input (Ctrl-D) then ends the wait.
TEST(SweCliCommandLine, AtATerminalItSaysItReadsTheTaskOnStandardInput) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string side = ::ptsname(terminal);
  process::Command command{"/bin/sh", {"-c", "exec \"$0\" < \"$1\"", kBinary, side}};
  auto child = process::Child::spawn(
      command,
      process::StdioSetup{process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kPipe});
  ASSERT_TRUE(child) << child.error().to_string();
  // The hint comes before the program waits: read its line, then end the input.
  std::string err;
  char c = 0;
  while (err.find('\n') == std::string::npos && ::read(child->stderr_pipe().get(), &c, 1) == 1) {
    err.push_back(c);
  }
  EXPECT_EQ(err,
            "korvane-swe reads the task on standard input (korvane-swe < task.json); type the "
            "JSON record and end it with Ctrl-D, or see korvane-swe --help\n");
  ASSERT_EQ(::write(terminal, "\x04", 1), 1);
  const auto status = child->reap();
  // An empty task, as any empty input.
  EXPECT_EQ(status.code, 1);
  ::close(terminal);
}

// Refusals that the provider row causes name the row, where its requests went and what to fix;
// so do a row the program cannot use and a database that is not there.
TEST_F(SweCli, MessagesNameTheRowAndWhatToFix) {
  MockProviderServer server({MockResponse::text(404, "404 page not found"),
                             MockResponse::text(401, "{\"error\":\"no such key\"}")});
  const std::string url = server.base_url();
  const std::string row = "the provider row of type `moonshotai` in " + db_.string();
  struct Case {
    std::string what;
    std::string base_url;
    bool null_key;
    std::string err;  // standard error after the language servers' lines
  };
  const std::vector<Case> cases = {
      {"a path that answers 404", url + "/wrong/v1", false,
       "agent turn failed: CompletionError: ProviderError: Invalid status code 404 Not Found "
       "with message: 404 page not found (the requests went to \"" +
           url + "/wrong/v1\" of " + row + ": check the row's base_url)\n"},
      // What a URL may carry of a secret is left out.
      {"a key refused, the address holding a password and a query",
       "http://user:secret@" + url.substr(7) + "/v1?key=secret", false,
       "agent turn failed: CompletionError: ProviderError: Invalid status code 401 Unauthorized "
       "with message: {\"error\":\"no such key\"} (the requests went to \"" +
           url + "/v1\" of " + row + ": check the row's api_key)\n"},
      {"an address without a scheme", url.substr(7) + "/v1", false,
       row + " has the base_url \"" + url.substr(7) +
           "/v1\", which does not begin with http:// or https://; write it as http://" +
           url.substr(7) + "/v1 or https://" + url.substr(7) + "/v1\n"},
      {"a NULL key", url, true,
       row + " has no api_key (the column holds NULL): set it, e.g. sqlite3 " + db_.string() +
           " \"UPDATE providers SET api_key = '...' WHERE type = 'moonshotai'\"; an empty value "
           "is ''\n"},
  };
  for (const auto& c : cases) {
    fs::remove(db_);
    make_database(db_, {{"p1", "moonshotai", "Mock Moonshot", "test-key", c.base_url}});
    if (c.null_key) {
      auto conn = db::Connection::open(db_);
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE(conn->execute_batch("UPDATE providers SET api_key = NULL").has_value());
    }
    auto r = run_korvane_swe(task("m-1", "Hi."), env(), dir_.path());
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(after_lsp_lines(r.err), c.err) << c.what;
  }
  EXPECT_EQ(server.request_count(), 2u);
}

// A database path that names a folder or a file of another kind says so, with the setting.
TEST_F(SweCli, ADatabasePathThatIsNoDatabaseIsNamed) {
  MockProviderServer server({text_turn({"Done."})});
  const fs::path folder = dir_.path() / "folder";
  fs::create_directories(folder);
  const fs::path text = dir_.path() / "notes.txt";
  write_file(text, std::string(4096, 'x'));
  struct Case {
    fs::path db;
    std::string err;
  };
  const std::vector<Case> cases = {
      {folder, "open DB failed: " + folder.string() +
                   " is a directory, not a database file (KORVANE_DB_PATH names the application "
                   "database file)\n"},
      {text, "open DB failed: " + text.string() +
                 " is not an SQLite database (KORVANE_DB_PATH names the application database; a "
                 "new one is made with: sqlite3 " +
                 text.string() + " < tests/fixtures/schema.sql)\n"},
  };
  for (const auto& c : cases) {
    auto e = env();
    e["KORVANE_DB_PATH"] = c.db.string();
    auto r = run_korvane_swe(task("db-1", "Hi."), e, dir_.path());
    EXPECT_EQ(r.exit_code, 1) << c.db;
    EXPECT_EQ(r.out, "") << c.db;
    EXPECT_EQ(after_lsp_lines(r.err), c.err) << c.db;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A row inserted without an address takes the schema's default, '': no type has an address of
// its own, so the row is named before any request.
TEST_F(SweCli, ARowWithoutAnAddressIsNamedBeforeAnyRequest) {
  MockProviderServer server({text_turn({"Done."})});
  for (const std::string type : {"openai", "moonshotai", "anthropic"}) {
    fs::remove(db_);
    make_database(db_, {});
    {
      auto conn = db::Connection::open(db_);
      ASSERT_TRUE(conn.has_value());
      auto inserted = conn->execute(
          "INSERT INTO providers (id, type, name, api_key, is_custom) VALUES (?1, ?2, 'P', 'k', 0)",
          "p-" + type, type);
      ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();
    }
    auto e = env();
    e["KORVANE_BENCH_PROVIDER_TYPE"] = type;
    auto r = run_korvane_swe(task("e-1", "Hi."), e, dir_.path());
    EXPECT_EQ(r.exit_code, 1) << type;
    EXPECT_EQ(r.out, "") << type;
    EXPECT_EQ(after_lsp_lines(r.err),
              "the provider row of type `" + type + "` in " + db_.string() +
                  " has no base_url (the column holds ''): set it to the service's API root, e.g. "
                  "https://api.openai.com/v1 or http://127.0.0.1:8080/v1\n")
        << type;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// An https:// address of a server that speaks plain http ends the run within its connect limit,
// retried once, naming the address, the failed handshake and the row: whether the server holds
// the hello (the bundled mock) or answers it with a plain page. The idle limit, shorter here than
// the connect limit, plays no part before the connection is made.
TEST_F(SweCli, AnHttpsAddressOfAPlainServerIsNamed) {
  MockProviderServer silent;
  test_support::PlainAnswerServer answering;
  for (const std::uint16_t port : {silent.port(), answering.port()}) {
    const std::string address = "https://127.0.0.1:" + std::to_string(port);
    fs::remove(db_);
    make_database(db_, {{"p1", "moonshotai", "Mock Moonshot", "test-key", address + "/v1"}});
    auto e = env();
    e["KORVANE_HTTP_CONNECT_TIMEOUT_MS"] = "1000";
    e["KORVANE_HTTP_IDLE_TIMEOUT_MS"] = "200";
    auto r = run_korvane_swe(task("h-1", "Hi."), e, dir_.path());
    EXPECT_EQ(r.exit_code, 1) << port;
    EXPECT_EQ(r.out, "") << port;
    const std::string err = after_lsp_lines(r.err);
    EXPECT_TRUE(err.starts_with("agent turn failed: ")) << err;
    EXPECT_NE(err.find(address + ": TLS handshake failed (the server may speak plain http"),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with("(the requests went to \"" + address +
                              "/v1\" of the provider row of type `moonshotai` in " + db_.string() +
                              ": check the row's base_url)\n"))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("no response from the server"), std::string::npos) << err;
    if (port == silent.port()) {
      EXPECT_NE(err.find(": no answer within 1 second"), std::string::npos) << err;
    }
  }
  EXPECT_EQ(silent.request_count(), 0u);
  // The first attempt and its one retry.
  EXPECT_EQ(answering.answered(), 2u);
}

// A model the service does not offer is named with the setting that chose it, not the row's
// address: OpenAI's model_not_found code, and an Anthropic 404 whose message names the model.
TEST_F(SweCli, AModelTheServiceDoesNotOfferIsNamed) {
  namespace m = test_support::messages;
  struct Case {
    std::string type;
    std::string model;
    MockResponse answer;
  };
  const std::vector<Case> cases = {
      {"moonshotai", "kimi-x",
       MockResponse::text(404,
                          R"({"error":{"message":"The model `kimi-x` does not exist or you do )"
                          R"(not have access to it.","type":"invalid_request_error",)"
                          R"("param":null,"code":"model_not_found"}})",
                          "application/json")},
      {"anthropic", "claude-x", m::error(404, "not_found_error", "model: claude-x")},
  };
  for (const auto& c : cases) {
    MockProviderServer server({c.answer});
    fs::remove(db_);
    make_database(db_, {{"p1", c.type, "Mock", "test-key", server.base_url() + "/v1"}});
    auto e = env();
    e["KORVANE_BENCH_PROVIDER_TYPE"] = c.type;
    e["KORVANE_BENCH_MODEL"] = c.model;
    auto r = run_korvane_swe(task("m-1", "Hi."), e, dir_.path());
    EXPECT_EQ(r.exit_code, 1) << c.type;
    EXPECT_EQ(r.out, "") << c.type;
    const std::string err = after_lsp_lines(r.err);
    EXPECT_TRUE(err.starts_with("agent turn failed: ")) << err;
    EXPECT_TRUE(
        err.ends_with(" does not offer the model `" + c.model + "`: check KORVANE_BENCH_MODEL)\n"))
        << err;
    EXPECT_NE(err.find("(the service at \"" + server.base_url() +
                       "/v1\" of the provider row of "
                       "type `" +
                       c.type + "`"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("base_url"), std::string::npos) << err;
    EXPECT_EQ(server.request_count(), 1u) << c.type;
  }
}

// A setting with a value the program does not take is a usage error naming the variable and what
// it takes, before anything runs: no task is read and no request made.
TEST_F(SweCli, ASettingItDoesNotTakeIsAUsageError) {
  MockProviderServer server({text_turn({"Done."})});
  provider_for(server);
  const std::string words(base::kSwitchWords);
  struct Case {
    std::string name;
    std::string value;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"KORVANE_BENCH_VERBOSE", "maybe",
       "KORVANE_BENCH_VERBOSE='maybe' is not a switch: it takes " + words},
      {"KORVANE_PLAIN_START", "sometimes",
       "KORVANE_PLAIN_START='sometimes' is not a switch: it takes " + words},
      {"KORVANE_HTTP_IDLE_TIMEOUT_MS", "2s",
       "KORVANE_HTTP_IDLE_TIMEOUT_MS='2s' is not a number of milliseconds: it takes a whole "
       "number from 1 (default 300000)"},
      {"KORVANE_HTTP_CONNECT_TIMEOUT_MS", "-5",
       "KORVANE_HTTP_CONNECT_TIMEOUT_MS='-5' is not a number of milliseconds: it takes a whole "
       "number from 1 (default 20000)"},
  };
  for (const auto& c : cases) {
    auto e = env();
    e[c.name] = c.value;
    auto r = run_korvane_swe(task("s-1", "Hi."), e, dir_.path());
    EXPECT_EQ(r.exit_code, 2) << c.name << "=" << c.value;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvane-swe: " + c.told + "\nkorvane-swe --help tells more\n");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Verbose mode takes a switch's usual spellings in any case.
TEST_F(SweCli, VerboseTakesTheUsualSpellings) {
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"on", true}, {"TRUE", true}, {"yes", true}, {"Off", false}}) {
    MockProviderServer server({text_turn({"Done."})});
    fs::remove(db_);
    provider_for(server);
    auto e = env();
    e["KORVANE_BENCH_VERBOSE"] = value;
    auto r = run_korvane_swe(task("v-1", "Hi."), e, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << value << ": " << r.err;
    const std::string line =
        "[korvane-swe] provider_type=moonshotai model=test-model db=" + db_.string() + "\n";
    EXPECT_EQ(r.err.find(line) != std::string::npos, on) << value << ": " << r.err;
  }
}

// Edits already in the work tree when the run starts will be in the patch: one line says how
// many tracked files they touch; a clean tree gets no such line.
TEST_F(SweCli, EditsThereAtTheStartAreNamedOnce) {
  struct Case {
    std::string what;
    std::string setup;               // run by sh in the repository first
    std::string line;                // expected on standard error, or none
    std::string first_command = {};  // the run's first tool call, instead of a read
  };
  // Notes, not code: the gate lets a patch of them through unverified.
  const std::string commit =
      "printf 'a\\n' > notes.md && printf 'b\\n' > guide.md && git add notes.md guide.md && "
      "git -c user.name=T -c user.email=t@example.invalid commit -qm notes && ";
  const std::vector<Case> cases = {
      {"clean", commit + "true", ""},
      {"one edited", commit + "echo more >> notes.md",
       "1 tracked file already differs from the start commit; its changes will be in the "
       "patch\n"},
      {"one staged and one deleted",
       commit + "echo more >> notes.md && git add notes.md && rm guide.md",
       "2 tracked files already differ from the start commit; their changes will be in the "
       "patch\n"},
      // Every entry's stat stale, as in a copied repository: what the first command edits is not
      // what differed at the start.
      {"a copy whose first command edits a clean file",
       commit + "echo more >> notes.md && r=$(basename \"$PWD\") && cd .. && "
                "cp -a \"$r\" \"$r.copy\" && rm -rf \"$r\" && mv \"$r.copy\" \"$r\"",
       "1 tracked file already differs from the start commit; its changes will be in the "
       "patch\n",
       "echo more >> guide.md"},
  };
  for (const auto& c : cases) {
    fs::remove_all(repo_);
    make_git_repo(repo_, kSampleFiles);
    run_ok("sh", {"-c", c.setup}, repo_);
    MockProviderServer server({c.first_command.empty()
                                   ? tool_turn_text("c1", "read_file", R"({"path":"calc.py"})")
                                   : tool_turn("c1", "exec_command", {{"cmd", c.first_command}}),
                               text_turn({"Done."})});
    fs::remove(db_);
    provider_for(server);
    auto r = run_korvane_swe(task("d-1", "Look."), env(), dir_.path());
    ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
    const std::string err = after_lsp_lines(r.err);
    if (c.line.empty()) {
      EXPECT_EQ(err.find("already differ"), std::string::npos) << c.what << ": " << err;
    } else {
      EXPECT_EQ(err, c.line) << c.what;
    }
  }
}

// KORVANE_PLAIN_START runs a command as the program's own child, with no reaper between them,
// which debuggers follow; the command runs and answers as ever.
TEST_F(SweCli, ThePlainStartRunsCommandsAsTheProgramsOwnChildren) {
  const fs::path parent = dir_.path() / "parent";
  for (const auto& [value, plain] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"1", true}, {"ON", true}, {"yes", true}, {"0", false}}) {
    MockProviderServer server(
        {tool_turn_text("c1", "exec_command",
                        Json{{"cmd", "echo $PPID > '" + parent.string() + "'"}}.dump()),
         text_turn({"Done."})});
    fs::remove(db_);
    provider_for(server);
    auto e = env();
    if (value) e["KORVANE_PLAIN_START"] = *value;
    auto ran = process::run(korvane_swe_command(task("p-1", "Run it."), e, dir_.path()));
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_EQ(ran->status.code, 0) << value.value_or("unset") << ": " << ran->err.bytes;
    // The shell's parent: the program itself (whose process the wrappers became), or its reaper.
    const pid_t shell_parent = std::stoi(read_file(parent));
    EXPECT_EQ(shell_parent == ran->pid, plain) << value.value_or("unset") << ": " << shell_parent;
  }
}

}  // namespace
}  // namespace korvane::benchmark::testing
