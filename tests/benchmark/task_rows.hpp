// The task the end-to-end tables of the real korvane-swe binary run against a provider on each
// wire: the main agent fixes calc.py and dispatches a verify child, which runs two commands and
// gives its verdict; then the main agent answers. Every command appends a line to a file outside
// the repository, so the file counts the tool runs. A row scripts the provider's answers and says
// what the run must show; the rows of a table run a few at a time, each in a directory and
// against a server of its own, so that their waits overlap.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli_fixture.hpp"
#include "cli_turns.hpp"
#include "mock_generate_content.hpp"
#include "mock_messages.hpp"
#include "mock_provider.hpp"

namespace korvane::benchmark::testing {

namespace gc = test_support::generate_content;
namespace m = test_support::messages;
using std::chrono::milliseconds;
using test_support::RecordedRequest;

// The main agent's command: the fix; it counts itself in ../side.log, as the child's commands do.
inline const std::string kFix = "sed -i 's/a - b/a + b/' calc.py && echo fix >> ../side.log";
inline const std::string kFixRan = "fix\n";
inline const std::string kAllRan = kFixRan + "child-one\nchild-two\n";
// How the run ends on an answer the service stopped for `reason`.
inline std::string stopped_line(const std::string& reason) {
  return "agent turn failed: CompletionError: ProviderError: answer stopped: " + reason;
}
// The gate's word on a code patch that no verification passed.
inline const std::string kUnverified =
    "Verification gate: benchmark patch changes code/config files, but no verification command "
    "or successful verify subagent was observed.";

// One run of the task, in a directory of its own.
struct TaskRun {
  CliResult result;
  std::vector<RecordedRequest> requests;
  std::string side_effects;  // one line per command that ran
  std::string patch;         // the repository's diff after the run
  // With `settle`: the script's responses the program closed before their end.
  std::vector<std::size_t> abandoned;
  std::string base_url;  // the provider row's
  std::string db;        // the database's path
};

// With `settle`, the run is followed until the server has written or given up every response it
// was asked for, so that `abandoned` is whole.
inline TaskRun run_task(const std::string& type, const std::vector<MockResponse>& script,
                        bool settle = false,
                        const std::map<std::string, std::string>& more_env = {}) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const fs::path db = dir.path() / "korvane.db";
  make_git_repo(repo, kSampleFiles);
  MockProviderServer server(script);
  make_database(db, {{"p1", type, "Mock " + type, "test-key", server.base_url()}});
  const std::map<std::string, std::string> env = {
      {"KORVANE_DB_PATH", db.string()},
      {"KORVANE_BENCH_MODEL", "test-model"},
      {"KORVANE_BENCH_PROVIDER_TYPE", type},
      {"HOME", dir.path().string()},
      // Scaled down, so that a stalled head fails soon; every other answer comes at once.
      {"KORVANE_HTTP_IDLE_TIMEOUT_MS", "2000"}};
  std::map<std::string, std::string> all_env = env;
  all_env.insert(more_env.begin(), more_env.end());
  const std::string task =
      Json{{"instance_id", "r-1"}, {"repo_path", repo.string()}, {"prompt", "Fix add."}}.dump();
  TaskRun run;
  run.result = run_korvane_swe(task, all_env, dir.path());
  run.base_url = server.base_url();
  run.db = db.string();
  run.requests = server.requests();
  run.side_effects = read_file(dir.path() / "side.log");
  run.patch = run_ok("git", {"diff", "--binary"}, repo).out.bytes;
  if (settle) {
    server.wait_until_served(std::min(run.requests.size(), script.size()));
    run.abandoned = server.abandoned();
  }
  return run;
}

// Where the task's answers stand in its script.
enum TaskTurn : std::size_t { kFixTurn = 0, kChildAnswer = 4, kAnswer = 5 };

// The task on one wire: the main agent fixes the file and dispatches a verify child, which runs
// two commands and gives its verdict; then the main agent answers.
struct Wire {
  std::string type;
  // An answer that calls one tool; an answer in text.
  std::function<MockResponse(const std::string& id, const std::string& tool, const Json& args)>
      call;
  std::function<MockResponse(const std::string& text)> answer;

  std::vector<MockResponse> turns(const std::string& final_text = "Fixed.") const {
    const Json dispatch = {
        {"dispatches", Json::array({{{"subagent_type", "verify"}, {"task", "Check add."}}})}};
    return {call("m1", "exec_command", {{"cmd", kFix}}),
            call("m2", "agent", dispatch),
            call("c1", "exec_command", {{"cmd", "echo child-one >> ../side.log"}}),
            call("c2", "exec_command", {{"cmd", "echo child-two >> ../side.log"}}),
            answer("**Verdict**: PASS"),
            answer(final_text)};
  }
};

inline Wire chat_wire() {
  return {"moonshotai",
          [](const std::string& id, const std::string& tool, const Json& args) {
            return tool_turn(id, tool, args);
          },
          [](const std::string& text) { return text_turn({text}); }};
}

inline Wire anthropic_wire() {
  return {"anthropic",
          [](const std::string& id, const std::string& tool, const Json& args) {
            return m::Turn{.tool_uses = {{id, tool, args}}}.response();
          },
          [](const std::string& text) { return m::Turn{.text = text}.response(); }};
}

inline Wire gemini_wire() {
  return {"gemini",
          [](const std::string&, const std::string& tool, const Json& args) {
            return gc::stream({gc::chunk({gc::call(tool, args)}, "STOP", gc::usage(10, 1, 11))});
          },
          [](const std::string& text) {
            return gc::stream({gc::chunk({gc::text(text)}, "STOP", gc::usage(30, 1, 31))});
          }};
}

// One run of the task and what it must show.
struct Row {
  std::string name;
  std::vector<MockResponse> script;
  // The requests that repeat the one before them, body for body; every other request differs
  // from the one before it.
  std::vector<std::size_t> repeats;
  // Requests sent no sooner than this after the one before them.
  std::vector<std::pair<std::size_t, milliseconds>> least_waits = {};
  bool succeeds = true;  // exit 0 with the whole patch; otherwise exit 1 and nothing printed
  std::string side_effects = kAllRan;
  std::string error_line = {};  // when failing: the whole line, if given
  std::string final_text = "Fixed.";
  // The script's responses the program must close before their end; none: not looked at.
  std::optional<std::vector<std::size_t>> abandoned = {};
};

// `first` before the main agent's first answer, `child` before the child's last, and `late`
// before the main agent's last, each answered once and then asked again; the task runs to its
// end.
inline Row retried(const std::string& name, const Wire& wire, std::optional<MockResponse> first,
                   std::optional<MockResponse> child, std::optional<MockResponse> late,
                   milliseconds least_wait = milliseconds(0)) {
  Row row{name, {}, {}};
  auto failed = [&](std::optional<MockResponse>& response) {
    if (!response) return;
    const std::size_t at = row.script.size();
    row.script.push_back(std::move(*response));
    row.repeats.push_back(at + 1);
    if (least_wait.count() > 0) row.least_waits.emplace_back(at + 1, least_wait);
  };
  auto turns = wire.turns();
  for (std::size_t k = 0; k < turns.size(); ++k) {
    if (k == kFixTurn) failed(first);
    if (k == kChildAnswer) failed(child);
    if (k == kAnswer) failed(late);
    row.script.push_back(std::move(turns[k]));
  }
  return row;
}

// The same failure before each of the three.
inline Row retried(const std::string& name, const Wire& wire, const MockResponse& failure,
                   milliseconds least_wait = milliseconds(0)) {
  return retried(name, wire, failure, failure, failure, least_wait);
}

// The task with some of its answers sent in another form that reads the same: it runs to its
// end, each command once.
inline Row reworded(const std::string& name, const Wire& wire,
                    std::vector<std::pair<std::size_t, MockResponse>> answers) {
  Row row{name, wire.turns(), {}};
  for (auto& [k, answer] : answers) row.script[k] = std::move(answer);
  return row;
}

// The task whose request for `turn` fails once with `failure`, for good.
inline Row refused(const std::string& name, const Wire& wire, TaskTurn turn, MockResponse failure,
                   std::string side_effects, std::string error_line = {}) {
  Row row{name, {}, {}};
  auto turns = wire.turns();
  for (std::size_t k = 0; k < turn; ++k) row.script.push_back(std::move(turns[k]));
  row.script.push_back(std::move(failure));
  row.succeeds = false;
  row.side_effects = std::move(side_effects);
  row.error_line = std::move(error_line);
  return row;
}

// The task whose child's last request fails once with `failure`, for good: the child fails at
// once, the main agent answers, and the fix stands unverified.
inline Row child_refused(const std::string& name, const Wire& wire, MockResponse failure) {
  Row row{name, wire.turns(), {}};
  row.script[kChildAnswer] = std::move(failure);
  row.succeeds = false;
  row.error_line = kUnverified;
  return row;
}

inline void expect_row(const Row& row, const TaskRun& run) {
  SCOPED_TRACE(row.name);
  const CliResult& r = run.result;
  const auto& requests = run.requests;
  EXPECT_EQ(run.side_effects, row.side_effects);
  ASSERT_EQ(requests.size(), row.script.size()) << r.err;
  for (std::size_t k = 1; k < requests.size(); ++k) {
    const bool repeat = std::find(row.repeats.begin(), row.repeats.end(), k) != row.repeats.end();
    if (repeat) {
      EXPECT_EQ(requests[k].body, requests[k - 1].body) << "request " << k;
    } else {
      EXPECT_NE(requests[k].body, requests[k - 1].body) << "request " << k;
    }
  }
  for (const auto& [k, least] : row.least_waits) {
    EXPECT_GE(requests[k].received_at - requests[k - 1].received_at, least) << "request " << k;
  }
  if (row.abandoned) {
    EXPECT_EQ(run.abandoned, *row.abandoned);
  }
  if (row.succeeds) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(run.patch.find("-    return a - b\n+    return a + b\n"), std::string::npos)
        << run.patch;
    const Json expected = {
        {"instance_id", "r-1"}, {"patch", run.patch}, {"final_text", row.final_text}};
    EXPECT_EQ(r.out, expected.dump() + "\n");
  } else {
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string err = after_lsp_lines(r.err);
    if (row.error_line.empty()) {
      EXPECT_TRUE(err.starts_with("agent turn failed: ")) << r.err;
    } else {
      // The row's address and database, which the run names for a refusal they cause.
      std::string line = row.error_line;
      for (const auto& [mark, value] : {std::pair{std::string("{base_url}"), run.base_url},
                                        std::pair{std::string("{db}"), run.db}}) {
        if (const auto at = line.find(mark); at != std::string::npos)
          line.replace(at, mark.size(), value);
      }
      EXPECT_EQ(err, line + "\n");
    }
  }
}

// Runs the rows a few at a time, each as soon as a run ends, then checks each: their waits
// overlap, and the machine is not crowded with runs.
inline void expect_rows(const std::string& type, const std::vector<Row>& rows) {
  constexpr std::size_t kAtOnce = 4;
  std::vector<TaskRun> runs(rows.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < std::min(kAtOnce, rows.size()); ++w) {
    workers.emplace_back([&] {
      for (std::size_t k; (k = next++) < rows.size();) {
        runs[k] = run_task(type, rows[k].script, rows[k].abandoned.has_value());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (std::size_t k = 0; k < rows.size(); ++k) expect_row(rows[k], runs[k]);
}

}  // namespace korvane::benchmark::testing
