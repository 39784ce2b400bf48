// The session lifecycle and the server's protocol, against the scripted fake server standing in
// for rust-analyzer.

#include "modules/lsp/lsp_session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/file_uri.hpp"
#include "process_probe.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;
using Json = quorl::json::Value;
using namespace std::chrono_literals;

const LanguageConfig& rust() { return *lookup_by_extension("rs"); }

using lsp_testing::received;
using lsp_testing::received_method;

struct Project {
  TempDir dir;
  fs::path log = dir.path() / "server.log";
  LineRecorder lines;

  fs::path fake(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--log", log.string()});
    return lsp_testing::write_fake_server(dir, "rust-analyzer", args);
  }
  fs::path root() const { return dir.path() / "project"; }
  fs::path source(const std::string& name) {
    fs::create_directories(root());
    return root() / name;
  }
};

TEST(LspSession, HandshakeAndDocumentVersions) {
  Project p;
  LspSession session(rust(), p.root(), p.fake(), p.lines.sink());
  const fs::path file = p.source("main.rs");
  const std::string uri = *file_uri_from_path(file);

  const auto text = [](int edit) { return "fn main() {}\n" + std::string(edit - 1, '\n'); };
  for (int edit = 1; edit <= 10; ++edit) {
    auto diagnostics = session.diagnostics_for(file, text(edit));
    ASSERT_TRUE(diagnostics.has_value()) << edit;
  }
  // The text the server has already: nothing is sent again, and its diagnostics stand.
  ASSERT_TRUE(session.diagnostics_for(file, text(10)).has_value());
  EXPECT_EQ(p.lines.lines(),
            std::vector<std::string>{"lsp[rust]: server ready for " + p.root().string()});
  // A request answered means the fake has read (and logged) everything sent before it.
  ASSERT_TRUE(session.ensure_server()->workspace_symbol("null").has_value());

  const auto messages = received(p.log);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(
      quorl::json::dump(messages[0]),
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"processId":null,"rootUri":null,)"
      R"("capabilities":{"textDocument":{"synchronization":{"dynamicRegistration":false,"willSave":false,)"
      R"("willSaveWaitUntil":false,"didSave":true},"documentSymbol":{"hierarchicalDocumentSymbolSupport":true},)"
      R"("publishDiagnostics":{"relatedInformation":false}},"window":{"workDoneProgress":true}},)"
      R"("workspaceFolders":[{"uri":")" +
          *file_uri_from_path(p.root()) + R"(","name":"root"}]}})");
  EXPECT_EQ(quorl::json::dump(messages[1]),
            R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  // The document is opened with a line break more and then changed, so that a server that names
  // versions publishes for one of the edit's.
  EXPECT_EQ(
      quorl::json::dump(messages[2]),
      R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":")" +
          uri + R"(","languageId":"rust","version":1,"text":"fn main() {}\n\n"}}})");
  const auto changes = received_method(p.log, "textDocument/didChange");
  const auto saves = received_method(p.log, "textDocument/didSave");
  ASSERT_EQ(changes.size(), 10u);
  ASSERT_EQ(saves.size(), 10u);
  EXPECT_EQ(quorl::json::dump(changes[0]["params"]),
            R"({"textDocument":{"uri":")" + uri +
                R"(","version":2},"contentChanges":[{"text":"fn main() {}\n"}]})");
  EXPECT_EQ(changes[1]["params"]["textDocument"]["version"], 3);
  EXPECT_EQ(changes[9]["params"]["textDocument"]["version"], 11);
  EXPECT_EQ(quorl::json::dump(saves[0]["params"]), R"({"textDocument":{"uri":")" + uri + R"("}})");
  // Every change is followed by its save.
  const auto all = received(p.log);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].value("method", "") == "textDocument/didChange") {
      ASSERT_LT(i + 1, all.size());
      EXPECT_EQ(all[i + 1]["method"], "textDocument/didSave");
    }
  }
}

TEST(LspSession, DiagnosticsOfTheEditedFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string dir_name;
    std::string text;
    std::vector<Diagnostic> expected;
  };
  const Case cases[] = {
      {"errors",
       {},
       "src",
       "fn main() {\n  let x = 1;\n    BAD;\n}\n",
       {{3, 5, "error", "E1", "bad line", "fake"}}},
      {"empty publication", {"--publish", "empty"}, "src", "fn main() { BAD }", {}},
      {"respelled URI",
       {"--publish", "reencoded"},
       "my dir+x",
       "BAD\nok\nxBAD",
       {{1, 1, "error", "E1", "bad line", "fake"}, {3, 2, "error", "E1", "bad line", "fake"}}},
  };
  for (const auto& c : cases) {
    Project p;
    LspSession session(rust(), p.root(), p.fake(c.args), p.lines.sink());
    const fs::path file = p.source(c.dir_name + "/lib.rs");
    auto diagnostics = session.diagnostics_for(file, c.text);
    ASSERT_TRUE(diagnostics.has_value()) << c.name;
    EXPECT_EQ(*diagnostics, c.expected) << c.name;
  }
}

TEST(LspSession, ALiveServerSilentAfterAnEditIsKeptAndTheEditToldSo) {
  Project p;
  const LanguageConfig& go = *lookup_by_extension("go");  // the shortest diagnostics wait
  // It publishes for the first edit (an open and a change), then for nothing.
  LspSession session(go, p.root(), p.fake({"--publish-updates", "2"}), p.lines.sink());
  const fs::path file = p.source("main.go");
  const auto first = session.diagnostics_for(file, "BAD\n");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  // Silence after an edit says nothing about it: the last list is the earlier text's. Nor is it
  // death: the server stays.
  EXPECT_EQ(session.diagnostics_for(file, "BAD\n// unchanged\n"),
            EditDiagnosticsResult(tl::unexpect,
                                  "gopls published no diagnostics for this edit "
                                  "within 3000ms (it is still running)"));
  const std::string ready = "lsp[go]: server ready for " + p.root().string();
  EXPECT_EQ(p.lines.lines().front(), ready);
  EXPECT_EQ(p.lines.count_containing("server ready"), 1u);
  EXPECT_EQ(received_method(p.log, "textDocument/didOpen").size(), 1u);
}

// A live server that gives nothing costs two edits their whole wait. Later edits of its language
// still reach it but are answered at once with the cause, until it is heard from again; it is
// never started again for it.
TEST(LspSession, ASilentServerCostsTwoEditsUntilItIsHeardFromAgain) {
  Project p;
  LanguageConfig quick = *lookup_by_extension("go");
  quick.diagnostics_wait = 1s;
  const fs::path speaks = p.dir.path() / "speaks";
  LspSession session(quick, p.root(), p.fake({"--publish-while", speaks.string()}), p.lines.sink(),
                     SessionWaits{.cold_diagnostics = 1s});
  const fs::path file = p.source("main.go");
  const auto server = session.ensure_server();
  const EditDiagnosticsResult waited(
      tl::unexpect,
      "gopls published no diagnostics for this edit within 1000ms (it is still running)");
  const EditDiagnosticsResult at_once(
      tl::unexpect,
      "gopls published nothing within 1000ms for the last 2 edits (it is still running); it is "
      "not waited for until it is heard from again");
  std::vector<EditDiagnosticsResult> results;
  for (int k = 0; k < 5; ++k)
    results.push_back(session.diagnostics_for(file, "BAD " + std::to_string(k)));
  EXPECT_EQ(results,
            (std::vector<EditDiagnosticsResult>{waited, waited, at_once, at_once, at_once}));
  // Only two edits waited; one server all along.
  EXPECT_EQ(p.lines.count_containing("no diagnostics for "), 2u);
  EXPECT_EQ(session.ensure_server(), server);

  // It speaks again: the edit that finds it so is waited for, and so are the next ones.
  { std::ofstream(speaks.string()) << "yes"; }
  // An edit it publishes for, though not waited for, is what it is heard from by.
  const auto nudge = session.diagnostics_for(file, "BAD 5");
  EXPECT_TRUE(server->wait_for_publication(
      *file_uri_from_path(file), [](const LspServer::Publication&) { return true; },
      LspServer::Clock::now() + 60s));
  (void)nudge;
  const auto heard = session.diagnostics_for(file, "BAD 6\nBAD 7");
  ASSERT_TRUE(heard.has_value()) << heard.error();
  EXPECT_EQ(heard->size(), 2u);
  EXPECT_EQ(p.lines.count_containing("was heard from again"), 1u);
  EXPECT_EQ(p.lines.count_containing("server ready"), 1u);
  // Every edit reached the server, read in order before the last one it answered: the first as
  // gopls is sent one (an open, then the change), the rest as changes.
  EXPECT_EQ(received_method(p.log, "textDocument/didOpen").size(), 1u);
  EXPECT_EQ(received_method(p.log, "textDocument/didChange").size(), 7u);
}

// A server told of changed dependencies indexes them in a round of its own: the edit after that
// is given the cold limit, though the server answered before. Without the telling, the warm one.
TEST(LspSession, AnEditAfterToldDependenciesWaitsForTheirRound) {
  Project p;
  LanguageConfig quick = *lookup_by_extension("go");
  quick.diagnostics_wait = 1s;
  // Each change's list comes 2.5 s after it: beyond the warm limit, within the cold one.
  auto commands = std::make_shared<CommandRuns>();
  LspSession session(quick, p.root(), p.fake({"--change-publish-delay", "2500"}), p.lines.sink(),
                     SessionWaits{.cold_diagnostics = 30s}, {}, commands);
  const fs::path file = p.source("main.go");
  { std::ofstream(p.root() / "go.mod") << "module m\n"; }
  ASSERT_TRUE(session.diagnostics_for(file, "BAD").has_value());
  // Warm, with nothing told: the late list is not waited for.
  const auto warm = session.diagnostics_for(file, "BAD\nBAD");
  EXPECT_FALSE(warm.has_value());
  // A command changes the module file: the next edit waits for the round.
  commands->started();
  { std::ofstream(p.root() / "go.mod") << "module m\n\ngo 1.19\n"; }
  commands->ended(std::nullopt);
  const auto told = session.diagnostics_for(file, "BAD\nBAD\nBAD");
  ASSERT_TRUE(told.has_value()) << told.error();
  EXPECT_EQ(told->size(), 3u);
  // The round answered, edits are warm again.
  EXPECT_FALSE(session.diagnostics_for(file, "BAD").has_value());
}

TEST(LspSession, ColdServerGetsLongerForItsFirstDiagnostics) {
  // Slower than the go row's 3 s wait, well within the cold wait.
  Project p;
  LspSession session(*lookup_by_extension("go"), p.root(),
                     p.fake({"--delay-first-publish", "3500"}), p.lines.sink());
  const fs::path file = p.source("main.go");
  auto diagnostics = session.diagnostics_for(file, "BAD");
  ASSERT_TRUE(diagnostics.has_value());
  EXPECT_EQ(diagnostics->size(), 1u);
  EXPECT_EQ(p.lines.lines().size(), 1u);  // only the ready line

  // A cold server silent beyond the cold wait gives no diagnostics, but it still runs: kept.
  Project q;
  LspSession impatient(*lookup_by_extension("go"), q.root(), q.fake({"--publish", "none"}),
                       q.lines.sink(), SessionWaits{.cold_diagnostics = 100ms});
  const fs::path silent = q.source("main.go");
  const auto server = impatient.ensure_server();
  EXPECT_EQ(impatient.diagnostics_for(silent, "BAD"),
            EditDiagnosticsResult(tl::unexpect,
                                  "gopls published no diagnostics for this edit "
                                  "within 3000ms (it is still running)"));
  EXPECT_EQ(q.lines.lines().size(), 2u);
  EXPECT_TRUE(q.lines.lines().back().starts_with("lsp[go]: no diagnostics for "))
      << q.lines.lines().back();
  EXPECT_EQ(impatient.ensure_server(), server);
}

TEST(LspSession, EveryFreshServerGetsTheLongWait) {
  Project p;
  LanguageConfig quick = *lookup_by_extension("go");
  quick.diagnostics_wait = 1s;
  LspSession session(
      quick, p.root(), p.fake({"--delay-first-publish", "2500"}), p.lines.sink(),
      SessionWaits{.cold_diagnostics = 30s, .cold_initialize = 60s, .initialize = 60s});
  const fs::path file = p.source("main.go");
  // The first server is cold: its late first diagnostics are awaited.
  ASSERT_TRUE(session.diagnostics_for(file, "BAD").has_value());
  session.drop_server();
  // Its replacement is as cold, and is given as long.
  EXPECT_TRUE(session.diagnostics_for(file, "BAD").has_value())
      << ::testing::PrintToString(p.lines.lines());
}

TEST(LspSession, TheWarmFloorsStretchTheRowsLimits) {
  Project p;
  LanguageConfig quick = *lookup_by_extension("go");
  quick.diagnostics_wait = 1s;
  LspSession session(
      quick, p.root(), p.fake({"--delay-first-publish", "2500"}), p.lines.sink(),
      SessionWaits{
          .cold_diagnostics = 0ms, .cold_initialize = 60s, .initialize = 60s, .diagnostics = 30s});
  // The server publishes after the row's second, within the floor.
  EXPECT_TRUE(session.diagnostics_for(p.source("main.go"), "BAD").has_value())
      << ::testing::PrintToString(p.lines.lines());
}

// A moved-on clock for the restart back-off: no test sleeps through it.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  RestartBackOff back_off() const {
    return RestartBackOff{.now = [at = at] { return *at; }};
  }
  void advance(std::chrono::milliseconds by) const { *at += by; }
};

TEST(LspSession, AServerThatFailsInARowIsStartedAgainAfterABackOff) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    SessionWaits waits;   // short where the wait is to run out, generous where it must not
    std::string failure;  // the start of each failed start's cause
    bool then_answers;    // whether a working server is swapped in to end the row
  };
  const Case cases[] = {
      {"never initialises",
       {"--no-initialize-answer"},
       {.cold_diagnostics = 2s, .cold_initialize = 1s, .initialize = 1s},
       "spawn failed: initialize: request timed out",
       false},
      // Each start is cut short by the edit's own time rather than by the start's limit.
      {"never initialises within the edit's time",
       {"--no-initialize-answer"},
       {.cold_diagnostics = 1s, .cold_initialize = 30s, .initialize = 30s},
       "it did not start within the ",
       false},
      {"ends before answering", {"--exit-at-start"}, {}, "spawn failed: initialize: ", true},
  };
  for (const auto& c : cases) {
    Project p;
    LanguageConfig quick = *lookup_by_extension("go");
    quick.diagnostics_wait = 1s;
    const ManualClock clock;
    SessionWaits waits = c.waits;
    waits.restart = clock.back_off();
    LspSession session(quick, p.root(), p.fake(c.args), p.lines.sink(), waits);
    const fs::path file = p.source("main.go");
    const auto starts = [&] { return p.lines.count_containing("spawn failed for"); };
    const auto edit_fails = [&] { return !session.diagnostics_for(file, "BAD").has_value(); };

    // The first failure is followed by a start at the next call, and named; the second puts the
    // next off.
    const auto first = session.diagnostics_for(file, "BAD");
    ASSERT_FALSE(first.has_value()) << c.name;
    EXPECT_TRUE(
        first.error().starts_with("language server unavailable: gopls failed 1 time in a "
                                  "row (last: " +
                                  c.failure))
        << first.error();
    EXPECT_TRUE(first.error().ends_with("; another start is tried at the next call"))
        << first.error();
    EXPECT_TRUE(edit_fails()) << c.name;
    EXPECT_EQ(starts(), 2u) << c.name;
    clock.advance(4s);
    const auto waiting = session.diagnostics_for(file, "BAD");
    ASSERT_FALSE(waiting.has_value()) << c.name;
    EXPECT_TRUE(
        waiting.error().starts_with("language server unavailable: gopls failed 2 times in "
                                    "a row (last: " +
                                    c.failure))
        << waiting.error();
    EXPECT_TRUE(waiting.error().ends_with("; another start is tried in 1 s")) << waiting.error();
    EXPECT_EQ(starts(), 2u) << c.name;
    // Five seconds after the second failure a start is tried again; each failure more doubles
    // the wait.
    clock.advance(1s);
    EXPECT_TRUE(edit_fails()) << c.name;
    EXPECT_EQ(starts(), 3u) << c.name;
    clock.advance(9s);
    EXPECT_TRUE(edit_fails()) << c.name;
    EXPECT_EQ(starts(), 3u) << c.name;
    clock.advance(1s);
    EXPECT_TRUE(edit_fails()) << c.name;
    EXPECT_EQ(starts(), 4u) << c.name;
    const std::string failed = "lsp[go]: gopls failed ";
    const std::string in_a_row =
        " times in a row for " + p.root().string() + " \u2014 starting it again in ";
    EXPECT_EQ(p.lines.count(failed + "2" + in_a_row + "5 s at the earliest"), 1u) << c.name;
    EXPECT_EQ(p.lines.count(failed + "3" + in_a_row + "10 s at the earliest"), 1u) << c.name;
    EXPECT_EQ(p.lines.count(failed + "4" + in_a_row + "20 s at the earliest"), 1u) << c.name;

    EXPECT_TRUE(lsp_testing::processes_mentioning(p.log.string()).empty()) << c.name;
    if (!c.then_answers) continue;
    // A server that answers ends the row: the next failure is followed by a start at once.
    clock.advance(20s);
    p.fake();
    ASSERT_TRUE(session.diagnostics_for(file, "BAD").has_value())
        << c.name << ::testing::PrintToString(p.lines.lines());
    session.drop_server();
    p.fake(c.args);
    EXPECT_TRUE(edit_fails()) << c.name;
    EXPECT_TRUE(edit_fails()) << c.name;
    EXPECT_EQ(starts(), 6u) << c.name;
    EXPECT_TRUE(lsp_testing::processes_mentioning(p.log.string()).empty()) << c.name;
  }
}

TEST(LspSession, ADeadServerIsReplacedAtTheNextCallEachTime) {
  Project p;
  const fs::path pids = p.dir.path() / "pids";
  LspSession session(rust(), p.root(), p.fake({"--exit-after-publish", "--pid-log", pids.string()}),
                     p.lines.sink());
  const fs::path file = p.source("main.rs");
  const auto started = [&] {
    std::vector<pid_t> out;
    std::ifstream in(pids);
    for (std::string line; std::getline(in, line);) out.push_back(std::stoi(line));
    return out;
  };
  const auto wait_until_exited = [&](size_t nth) {
    ASSERT_EQ(started().size(), nth + 1);
    const pid_t pid = started()[nth];
    ASSERT_TRUE(test::eventually([&] { return !test::process_alive(pid); }));
  };
  auto first = session.diagnostics_for(file, "BAD");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 1u);
  // The server exited after publishing: the next update goes to a new one, not to the dead one.
  wait_until_exited(0);
  auto second = session.diagnostics_for(file, "ok\nBAD");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (std::vector<Diagnostic>{{2, 1, "error", "E1", "bad line", "fake"}}));
  EXPECT_EQ(p.lines.count("lsp[rust]: server for " + p.root().string() +
                          " has stopped \u2014 discarding it"),
            1u);
  // Each had answered before it died, so the language stays on: a third is started at once.
  wait_until_exited(1);
  auto third = session.diagnostics_for(file, "BAD");
  ASSERT_TRUE(third.has_value()) << ::testing::PrintToString(p.lines.lines());
  EXPECT_EQ(third->size(), 1u);
  EXPECT_EQ(started().size(), 3u);
  EXPECT_EQ(p.lines.count_containing("times in a row"), 0u);
}

TEST(LspSession, FailedStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool remove_binary;
    bool relative_root;
    std::string error;  // after "lsp[rust]: spawn failed for {root}: "
    bool whole = true;  // false: error is only the beginning
  };
  const Case cases[] = {
      {"missing executable",
       {},
       true,
       false,
       "spawn {bin} failed: No such file or directory (os error 2)"},
      // Whether the request still reached the pipe decides between end of output and EPIPE.
      {"exits at once", {"--exit-at-start"}, false, false, "initialize: ", false},
      {"refuses to initialize",
       {"--initialize-error"},
       false,
       false,
       "initialize: cannot start (-32603)"},
      {"relative root", {}, false, true, "invalid root path: {root}"},
      // A server missing a module of its own says so on stderr and exits: the failure names how
      // it ended and its last lines there.
      {"says why on stderr and exits",
       {"--stderr-then-exit", "3"},
       false,
       false,
       "initialize: service stopped (exit status: 3; the end of its stderr: \"line 4 / Error: "
       "Cannot find module 'vscode-languageserver' / at start (server.js:1)\")"},
  };
  for (const auto& c : cases) {
    Project p;
    const fs::path bin = p.fake(c.args);
    if (c.remove_binary) fs::remove(bin);
    fs::create_directories(p.root());
    fs::path root = p.root();
    if (c.relative_root) {
      // A relative root that names an existing directory below the current directory.
      root = fs::relative(p.root(), fs::current_path());
      ASSERT_TRUE(root.is_relative());
    }
    LspSession session(rust(), root, bin, p.lines.sink());
    EXPECT_EQ(session.ensure_server(), nullptr) << c.name;
    std::string error = c.error;
    if (auto at = error.find("{bin}"); at != std::string::npos) error.replace(at, 5, bin.string());
    if (auto at = error.find("{root}"); at != std::string::npos)
      error.replace(at, 6, root.string());
    const std::string expected = "lsp[rust]: spawn failed for " + root.string() + ": " + error;
    ASSERT_FALSE(p.lines.lines().empty()) << c.name;
    const std::string last = p.lines.lines().back();
    if (c.whole) {
      EXPECT_EQ(p.lines.lines(), std::vector<std::string>{expected}) << c.name;
    } else {
      EXPECT_TRUE(last.starts_with(expected)) << last;
    }
    // Nothing of the failed start keeps running, and the next call tries again.
    EXPECT_TRUE(lsp_testing::processes_mentioning(p.log.string()).empty()) << c.name;
    EXPECT_EQ(session.ensure_server(), nullptr);
    const auto lines = p.lines.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.starts_with("lsp[rust]: spawn failed for ");
                            }),
              2)
        << c.name;
  }
}

TEST(LspSession, ConcurrentFirstCallersShareOneServer) {
  Project p;
  LspSession session(rust(), p.root(), p.fake(), p.lines.sink());
  fs::create_directories(p.root());
  auto a = std::async(std::launch::async, [&] { return session.ensure_server(); });
  auto b = std::async(std::launch::async, [&] { return session.ensure_server(); });
  auto first = a.get();
  auto second = b.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(p.lines.lines().size(), 1u);
  EXPECT_EQ(received_method(p.log, "initialize").size(), 1u);
}

TEST(LspSession, ServerQuestionsAreAnsweredAndStderrNeverStalls) {
  Project p;
  LspSession session(rust(), p.root(), p.fake({"--ask-config", "--stderr-flood", "1048576"}),
                     p.lines.sink());
  const fs::path file = p.source("main.rs");
  ASSERT_TRUE(session.diagnostics_for(file, "BAD").has_value());
  // The question came before the first publication, so its answer was queued ahead of the
  // change sent now; once the change has been answered, the answer has been read.
  ASSERT_TRUE(session.diagnostics_for(file, "BAD").has_value());
  const auto messages = received(p.log);
  const auto answer = std::find_if(messages.begin(), messages.end(),
                                   [](const Json& m) { return m.value("id", Json()) == "cfg"; });
  ASSERT_NE(answer, messages.end());
  EXPECT_EQ(
      quorl::json::dump(*answer),
      R"({"jsonrpc":"2.0","id":"cfg","error":{"code":-32601,"message":"No such method workspace/configuration"}})");
  EXPECT_TRUE(session.ensure_server()->running());
}

TEST(LspSession, DropServerAndTheLastHolder) {
  Project p;
  LspSession session(rust(), p.root(), p.fake({"--ignore-shutdown", "--ignore-exit"}),
                     p.lines.sink());
  session.drop_server();  // an empty slot: nothing happens
  fs::create_directories(p.root());
  auto held = session.ensure_server();
  ASSERT_NE(held, nullptr);
  session.drop_server();
  EXPECT_FALSE(held->running());
  EXPECT_FALSE(held->open_or_save("file:///x.rs", "").has_value());
  // exit follows the unanswered shutdown.
  ASSERT_TRUE(test::eventually([&] { return !received_method(p.log, "exit").empty(); }));
  const auto messages = received(p.log);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2]["method"], "shutdown");
  EXPECT_EQ(quorl::json::dump(messages.back()), R"({"jsonrpc":"2.0","method":"exit"})");
  // This server ignores exit: it runs until its last holder lets go, and not a moment longer.
  EXPECT_EQ(lsp_testing::processes_mentioning(p.log.string()).size(), 1u);
  held.reset();
  EXPECT_TRUE(lsp_testing::processes_mentioning(p.log.string()).empty());
}

TEST(LspSession, TryOpen) {
  Project p;
  LspSession session(rust(), p.root(), p.fake({"--publish", "none"}), p.lines.sink());
  fs::create_directories(p.root());
  auto server = session.ensure_server();
  ASSERT_NE(server, nullptr);
  const fs::path good = p.source("ok.rs");
  std::ofstream(good) << "fn main() {}";
  const fs::path binary = p.source("bin.rs");
  std::ofstream(binary) << "fn \xFF\xFE";
  EXPECT_EQ(session.try_open(server, p.root() / "missing.rs"), std::nullopt);
  EXPECT_EQ(session.try_open(server, binary), std::nullopt);
  EXPECT_EQ(p.lines.lines().size(), 1u);  // only the ready line
  EXPECT_EQ(session.try_open(server, good), file_uri_from_path(good));
  EXPECT_EQ(server->open_document_count(), 1u);

  session.drop_server();
  EXPECT_EQ(session.try_open(server, good), std::nullopt);
  const auto lines = p.lines.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "lsp[rust]: warm-up didOpen " + *file_uri_from_path(good));
  EXPECT_EQ(lines[3], "lsp[rust]: warm-up open failed: service stopped");
}

TEST(LspServer, Requests) {
  Project p;
  LspSession session(rust(), p.root(), p.fake({"--publish", "none", "--garbage-on-symbols"}),
                     p.lines.sink());
  fs::create_directories(p.root());
  auto server = session.ensure_server();
  ASSERT_NE(server, nullptr);

  for (auto [line, column, expected_line, expected_column] :
       {std::tuple{1u, 1u, 0, 0}, {0u, 0u, 0, 0}, {12u, 7u, 11, 6}}) {
    auto refs = server->references("file:///w/a.rs", "fn a() {}", line, column, true);
    ASSERT_TRUE(refs.has_value()) << refs.error();
    ASSERT_EQ(refs->size(), 1u);
    EXPECT_EQ((*refs)[0]["range"]["start"],
              (Json{{"line", expected_line}, {"character", expected_column}}));
  }
  auto references = received_method(p.log, "textDocument/references");
  EXPECT_EQ(
      quorl::json::dump(references[0]["params"]),
      R"({"textDocument":{"uri":"file:///w/a.rs"},"position":{"line":0,"character":0},"context":{"includeDeclaration":true}})");

  auto none = server->workspace_symbol("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto symbols = server->workspace_symbol("x");
  ASSERT_TRUE(symbols.has_value());
  ASSERT_EQ(symbols->size(), 1u);
  EXPECT_EQ(
      quorl::json::dump((*symbols)[0]),
      R"({"name":"Ranged","kind":5,"location":{"uri":"file:///w/a.rs","range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}},"containerName":"m"})");

  // This fake answers documentSymbol with a broken frame: the main loop ends with its error.
  auto broken = server->document_symbols("file:///w/a.rs", "fn a() {}");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "invalid Content-Length: \"nope\"");
  EXPECT_EQ(p.lines.lines().back(), "lsp[rust]: mainloop ended: invalid Content-Length: \"nope\"");
}

}  // namespace
}  // namespace korvane::lsp
