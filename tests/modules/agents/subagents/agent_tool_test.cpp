// The `agent` tool and its dispatches: arguments, limits, budget, memories, concurrency, each
// outcome with its retries and waits, the time limits, and the records they leave.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "json/dump.hpp"
#include "json/write.hpp"
#include "modules/agents/subagents/dispatch.hpp"
#include "modules/agents/subagents/tool.hpp"
#include "process_probe.hpp"
#include "recording_timer.hpp"
#include "routed_model.hpp"
#include "subagent_fixture.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::subagents {
namespace {

namespace t = korvane::testing;
using korvane::test_support::RecordingTimer;
using nlohmann::ordered_json;
using quorl::completion::CompletionError;
using quorl::completion::TokenUsage;
using std::chrono::milliseconds;
using testing::RoutedModel;
using testing::SubagentFixture;

// Time that passes only when the dispatch waits: each wait jumps to its deadline at once.
class VirtualTimer : public quorl::http_client::Timer {
 public:
  // Counts from the clock's epoch, so a test starts at 0 ms and elapsed times come out as exact
  // numbers.
  Clock::time_point now() const override { return Clock::time_point{} + milliseconds(ms.load()); }
  // The order matters: the hook runs first, then a requested stop ends the wait with false and
  // leaves the time as it was. Otherwise time moves to the deadline, and a deadline already past
  // does not turn it back.
  bool sleep_until(Clock::time_point deadline, std::stop_token stop) const override {
    // The exchange empties the member before the hook is called, so the hook runs for the first
    // wait and later waits find nothing to call.
    if (before_first_wait) std::exchange(before_first_wait, nullptr)();
    if (stop.stop_requested()) return false;
    const auto target = std::chrono::duration_cast<milliseconds>(deadline - Clock::time_point{});
    if (target.count() > ms.load()) ms = target.count();
    return true;
  }
  // Mutable because the const sleep_until moves it, and atomic so that now() can be read on one
  // thread while a wait on another changes it.
  mutable std::atomic<std::int64_t> ms{0};
  // Has to be set before the dispatch starts. While it runs, virtual time stands still, which lets
  // a test wait for something real to happen first.
  mutable std::function<void()> before_first_wait;
};

// Joins the fixture's context, recorder and usage to a model that answers by script. GoogleTest
// builds a new object for each test, so budget, parts and warnings begin empty there, but within
// one test they carry over from call to call.
class AgentToolTest : public ::testing::Test, public SubagentFixture {
 protected:
  AgentToolTest() { routed_ = std::make_shared<RoutedModel>(); }

  // Each call builds a new context around the same shared objects. The warn callback holds this,
  // so a context must not be used after the test object is gone.
  SubagentCtx tool_ctx() {
    SubagentCtx c = ctx(routed_);
    // This timer takes the back-off waits between retries. The idle and total limits run on
    // timing.clock, which the timeout tests replace separately.
    c.timing.retry_timer = retries_;
    c.warn = [this](const std::string& line) { warnings_.push_back(line); };
    // Gives the tests a handle on the child threads, so they can join a child that outlives its
    // dispatch before they look at what it left behind.
    c.child_threads = threads_;
    return c;
  }

  // Every tool made here shares the counter and the parts through pointers, so a second tool goes
  // on with the budget the first one left.
  AgentTool tool() { return AgentTool(tool_ctx(), used_, parts_); }

  static AgentArgs args(std::vector<std::pair<std::string, std::string>> dispatches) {
    AgentArgs a;
    for (auto& [kind, task] : dispatches) a.dispatches.push_back({kind, task});
    return a;
  }

  // A child that answers `text` at once.
  void answers(const std::string& task, std::string text) {
    // The script is looked up by the text the child is asked, so the key must match that text
    // exactly, including anything put in front of the task. The usage of 3 input and 2 output
    // tokens is what the sums in later tests build on.
    routed_->script(task)->push({t::text(std::move(text)), t::final_usage(3, 2)});
  }

  std::vector<ordered_json> events(const char* name) const { return recorder->payloads(name); }

  std::shared_ptr<RoutedModel> routed_;
  std::shared_ptr<RecordingTimer> retries_ = std::make_shared<RecordingTimer>();
  std::shared_ptr<ChildThreads> threads_ = std::make_shared<ChildThreads>();
  // Counts dispatches over the whole run, not per tool. Tests also set it back to zero to start a
  // new budget.
  DispatchCounter used_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<chat::SharedParts> parts_ = std::make_shared<chat::SharedParts>();
  std::vector<std::string> warnings_;
};

TEST_F(AgentToolTest, DefinitionHasTheWholeDescriptionAndSchema) {
  const auto definition = tool().definition("ignored");
  EXPECT_EQ(definition.name, "agent");
  std::size_t chars = 0;
  // Counts characters and not bytes: in UTF-8 a byte whose top two bits are 10 continues a
  // character and is skipped, so the three-byte dash in the text counts once.
  for (unsigned char c : definition.description) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 2214u);
  EXPECT_TRUE(definition.description.starts_with(
      "Delegate one or more focused subtasks to specialist subagents. Each subagent runs in a "
      "FRESH context"));
  EXPECT_NE(definition.description.find(
                "prefer one call with 4 dispatches over 4 sequential calls when subtasks are "
                "independent."),
            std::string::npos);
  EXPECT_NE(definition.description.find(
                "\n\nBudget: up to 8 total dispatches per main turn, at most 4 per single call.\n\n"
                "Available subagents:\n- `explore` \u2014 Use when"),
            std::string::npos);
  // The expected ending is taken from the subagent's own definition, so editing that description
  // changes both sides here. The total of 2214 characters is what would still notice the edit.
  EXPECT_TRUE(definition.description.ends_with(
      "\n- `implement` \u2014 " + std::string(find_subagent_def("implement")->description)));
  // Compared as dumped text, so the order of the keys and of the enum values is pinned along with
  // their content.
  EXPECT_EQ(
      quorl::json::dump(definition.parameters),
      R"({"type":"object","required":["dispatches"],"properties":{"dispatches":{"type":"array",)"
      R"("minItems":1,"maxItems":4,"description":"List of subagent dispatches. All run in )"
      R"(parallel. Prefer batching independent subtasks into one call with up to 4 dispatches.",)"
      R"("items":{"type":"object","properties":{"subagent_type":{"type":"string","enum":)"
      R"(["explore","plan","verify","implement"],"description":"Which specialist to dispatch."},)"
      R"("task":{"type":"string","description":"Self-contained task description. Include file )"
      R"(paths, constraints, and what shape of output you want back."}},"required":)"
      R"(["subagent_type","task"]}}},"additionalProperties":false})");
}

TEST_F(AgentToolTest, RefusedCallsStartNothing) {
  // The type-erased wrapper takes the arguments as raw JSON text, so the rows cover both the
  // parsing of the arguments and the tool's own checks.
  auto dyn = quorl::tool::make_tool_dyn(tool());
  struct Case {
    std::string arguments;
    std::string error;
  };
  // Malformed arguments end in a JsonError, well-formed ones that break a rule in a ToolCallError.
  // Types are matched with their case, so "Explore" is refused, and dispatches are numbered from
  // 0. In the last row the valid dispatch #0 does not run either, because one bad entry refuses
  // the whole call. Quotes, backslashes and line ends in the bad name are escaped in the message.
  const std::vector<Case> cases = {
      {R"({})", "JsonError: missing field `dispatches` at line 1 column "},
      {R"({"dispatches":"x"})",
       "JsonError: invalid type: string \"x\", expected a sequence at line 1 column "},
      {R"({"dispatches":[{"subagent_type":"plan"}]})",
       "JsonError: missing field `task` at line 1 column "},
      {R"({"dispatches":[7]})",
       "JsonError: invalid type: integer `7`, expected struct Dispatch at line 1 column "},
      {R"([1])", "JsonError: invalid type: integer `1`, expected a sequence at line 1 column "},
      {R"({"dispatches":[]})",
       "ToolCallError: `dispatches` must contain at least one subagent to run."},
      {R"({"dispatches":[)" + std::string(R"({"subagent_type":"plan","task":"t"},)") +
           R"({"subagent_type":"plan","task":"t"},{"subagent_type":"plan","task":"t"},)" +
           R"({"subagent_type":"plan","task":"t"},{"subagent_type":"plan","task":"t"}]})",
       "ToolCallError: Batch too large (5 dispatches in one call; max 4). Split into smaller "
       "batches."},
      {R"({"dispatches":[{"subagent_type":"Explore","task":"t"}]})",
       "ToolCallError: Dispatch #0: unknown subagent_type \"Explore\". Valid options: explore, "
       "plan, verify, implement"},
      {R"({"dispatches":[{"subagent_type":"plan","task":"t"},)"
       R"({"subagent_type":"ve\"ri\\fy\n","task":"t"}]})",
       "ToolCallError: Dispatch #1: unknown subagent_type \"ve\\\"ri\\\\fy\\n\". Valid options: "
       "explore, plan, verify, implement"},
  };
  for (const auto& c : cases) {
    auto out = dyn->call(c.arguments, {});
    ASSERT_FALSE(out) << c.arguments;
    // The reader's own tests pin its positions; here the message up to them.
    EXPECT_EQ(out.error().to_string().substr(0, c.error.size()), c.error) << c.arguments;
    // These messages carry no position in the input, so they can be compared whole and not just by
    // their beginning.
    if (c.error.starts_with("ToolCallError")) {
      EXPECT_EQ(out.error().to_string(), c.error);
    }
  }
  // A refused call must leave the budget untouched, or a model that mistyped its arguments would
  // pay for dispatches that did not run.
  EXPECT_EQ(used_->load(), 0u);
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_TRUE(parts_->parts.empty());
}

TEST_F(AgentToolTest, BudgetOfEightPerRun) {
  // Serves as a format string for both refusals below. As it is not a compile-time constant, it
  // has to go through fmt::runtime.
  const std::string exhausted =
      "Subagent budget exhausted ({} already used, {} requested in this call, budget is 8/turn). "
      "Finish the remaining work directly instead of delegating.";
  auto batch = [&](int n) {
    std::vector<std::pair<std::string, std::string>> list;
    for (int i = 0; i < n; ++i) list.emplace_back("plan", "task");
    return args(list);
  };
  // The eight answers queue under one key, since the batches use the same task text, and each
  // child takes one of them.
  for (int i = 0; i < 8; ++i) answers("task", "planned");
  auto first = tool();
  ASSERT_TRUE(first.call(batch(4)));
  ASSERT_TRUE(tool().call(batch(4)));  // another tool of the same run shares the counter
  auto refused = first.call(batch(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format(fmt::runtime(exhausted), 8, 1));
  EXPECT_EQ(used_->load(), 8u);

  // Sets the shared counter back, which the existing tool sees at once as it holds the same
  // pointer.
  used_->store(0);
  for (int i = 0; i < 8; ++i) answers("task", "planned");
  ASSERT_TRUE(first.call(batch(3)));
  ASSERT_TRUE(first.call(batch(4)));
  // A batch is taken whole or not at all. With 3 + 4 = 7 used, two more would make 9, so both are
  // refused and the counter stays at 7; the single dispatch that follows still fits and brings it
  // to 8.
  auto two = first.call(batch(2));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), fmt::format(fmt::runtime(exhausted), 7, 2));
  EXPECT_EQ(used_->load(), 7u);
  EXPECT_TRUE(first.call(batch(1)));
  EXPECT_EQ(used_->load(), 8u);
}

TEST_F(AgentToolTest, ResultsAndPartsKeepDispatchOrderWhateverFinishesFirst) {
  for (const char* task : {"one", "two", "three"}) {
    // Held before the call starts, so no child can finish until the test releases it and the
    // finishing order is the test's to choose.
    routed_->hold(task);
    answers(task, std::string("done ") + task);
  }
  // Written by the caller thread and read only after the join, so it needs no lock.
  tl::expected<AgentOutput, std::string> out;
  // The call returns once its dispatches have ended, so it needs a thread of its own while this
  // one releases the children.
  std::thread caller([&] {
    out = tool().call(args({{"explore", "one"}, {"plan", "two"}, {"verify", "three"}}));
  });
  auto done_count = [&] { return events(kSubagentDoneEvent).size(); };
  // Shows that the three dispatches run side by side: with all of them held, a tool that ran them
  // one after another would stop at one start event.
  ASSERT_TRUE(test::eventually([&] { return events(kSubagentStartEvent).size() == 3; }));
  routed_->release("three");
  // Waiting for the done event before the next release fixes the finishing order as three, one,
  // two. Releasing them together would leave it to the scheduler.
  ASSERT_TRUE(test::eventually([&] { return done_count() == 1; }));
  routed_->release("one");
  ASSERT_TRUE(test::eventually([&] { return done_count() == 2; }));
  routed_->release("two");
  caller.join();
  ASSERT_TRUE(out) << out.error();

  std::vector<std::string> start_tasks, done_ids, result_ids, part_ids;
  for (const auto& e : events(kSubagentStartEvent)) start_tasks.push_back(e["task"]);
  for (const auto& e : events(kSubagentDoneEvent)) done_ids.push_back(e["subagent_call_id"]);
  for (const auto& r : out->results) result_ids.push_back(r.subagent_call_id);
  for (const auto& p : parts_->parts) part_ids.push_back(chat::subagent_part(p)->subagent_call_id);
  EXPECT_EQ(start_tasks, (std::vector<std::string>{"one", "two", "three"}));
  // Done events follow the finishing order, so the third result's id comes first. Results and
  // parts keep the order of the request.
  EXPECT_EQ(done_ids, (std::vector<std::string>{result_ids[2], result_ids[0], result_ids[1]}));
  EXPECT_EQ(part_ids, result_ids);
  std::vector<std::string> texts;
  for (const auto& r : out->results) texts.push_back(r.subagent_type + ":" + r.result);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"explore:done one", "plan:done two", "verify:done three"}));
  std::set<std::string> distinct(result_ids.begin(), result_ids.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (const auto& id : result_ids) {
    EXPECT_EQ(id.size(), 36u);
    // In the 36-character form of a UUID, index 14 is the version digit, just after the second
    // hyphen, and 4 marks a random one.
    EXPECT_EQ(id[14], '4');
  }
  std::lock_guard lock(usage->mutex);
  // Each scripted answer reports 3 input tokens, so three children make 9.
  EXPECT_EQ(usage->usage.input_tokens, 9u);  // all three children counted
}

// Under a process limit no thread can be started for a dispatch: the call still answers, each
// dispatch an error that says so, and the program goes on.
TEST_F(AgentToolTest, ADispatchWithNoThreadToRunOnIsAnErrorResult) {
  answers("one", "done one");
  // The outcome comes back as a number instead of through assertions, with its own value per
  // failed step: 2 if the limit could not be set, 3 if the call failed or gave no single result, 4
  // for a wrong status, 5 for a wrong text.
  const int code = test::as_subreaper([&] {
    if (!test::limit_new_tasks(0)) return 2;
    auto out = tool().call(args({{"explore", "one"}}));
    if (!out || out->results.size() != 1) return 3;
    const auto& result = out->results[0];
    if (result.status != "error") return 4;
    // The words in brackets are the system's text for EAGAIN, the error that thread creation gives
    // when the limit on tasks is reached.
    return result.error ==
                   "Subagent 'explore' could not start: no thread could be started for it "
                   "(Resource temporarily unavailable)"
               ? 0
               : 5;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(AgentToolTest, EachOutcomeWithItsWaitsAndTexts) {
  const std::string empty =
      "Subagent 'verify' returned empty output. It likely hit the tool-call budget (200 turns) "
      "before producing a final message, or the task was under-specified. Retry with a narrower "
      "task, or handle the work directly.";
  // A request the service answers with this status and text.
  const auto refuse = [](std::uint16_t status, std::string text) {
    t::ScriptedCall call;
    // The kind and the status are set as fields and the text is just carried along, so a row can
    // pair a status with a misleading text.
    call.refuse = CompletionError::failed(
        std::move(text), quorl::completion::ProviderFailure::of(
                             quorl::completion::ProviderFailure::Kind::Status, status));
    return call;
  };
  // The token count 204291 contains the digits 429, so a check that searched the text for that
  // number would wrongly retry this 400.
  const std::string too_long =
      "400 context_length_exceeded: your messages resulted in 204291 tokens";
  const auto ok_call = [] {
    t::ScriptedCall call;
    call.items = {t::text("**Verdict**: PASS"), t::final_usage(1, 1)};
    return call;
  };
  struct Case {
    std::string name;
    std::vector<t::ScriptedCall> calls;
    std::string status;
    std::string result;
    std::optional<std::string> error;
    // The expected back-off in milliseconds. Its length also gives the number of model calls, as
    // each wait is followed by one more.
    std::vector<std::int64_t> waits;
  };
  const std::string unavailable = "CompletionError: ProviderError: 503 Service Unavailable";
  // Rows that must end in an error after a refusal have a good answer queued behind it, so one
  // retry too many would show up as "ok". In the last row five refusals use up the four retries,
  // and the sixth call is not made. An output of blanks and a line end counts as empty and is not
  // retried.
  const std::vector<Case> cases = {
      {"ok", {ok_call()}, "ok", "**Verdict**: PASS", std::nullopt, {}},
      {"blank output",
       {t::ScriptedCall{{t::text("   \n"), t::final_usage(1, 1)}, std::nullopt, false}},
       "error",
       "",
       empty,
       {}},
      // Its status decides, whatever digits its text holds.
      {"error not retried",
       {refuse(400, too_long), ok_call()},
       "error",
       "",
       "CompletionError: ProviderError: " + too_long,
       {}},
      {"four unavailable then ok",
       {refuse(503, "503 Service Unavailable"), refuse(503, "503 Service Unavailable"),
        refuse(503, "503 Service Unavailable"), refuse(503, "503 Service Unavailable"), ok_call()},
       "ok",
       "**Verdict**: PASS",
       std::nullopt,
       {1000, 2000, 4000, 8000}},
      {"four rate limits then ok",
       {refuse(429, "429 Too Many Requests"), refuse(429, "429 Too Many Requests"),
        refuse(429, "429 Too Many Requests"), refuse(429, "429 Too Many Requests"), ok_call()},
       "ok",
       "**Verdict**: PASS",
       std::nullopt,
       {4000, 8000, 16000, 32000}},
      {"five failures",
       {refuse(503, "503 Service Unavailable"), refuse(503, "503 Service Unavailable"),
        refuse(503, "503 Service Unavailable"), refuse(503, "503 Service Unavailable"),
        refuse(503, "503 Service Unavailable"), ok_call()},
       "error",
       "",
       unavailable,
       {1000, 2000, 4000, 8000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Putting the row's name into the task gives each row a script of its own, so answers left
    // unused by one row cannot be served to the next.
    const std::string task = "check " + c.name;
    for (const auto& call : c.calls) routed_->script(task)->push(call);
    retries_->waits.clear();
    // Gives every row a full budget, so the table may grow past eight rows.
    used_->store(0);
    auto out = tool().call(args({{"verify", task}}));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->results.size(), 1u);
    const auto& r = out->results[0];
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.error, c.error);
    std::vector<std::int64_t> waited;
    for (const auto wait : retries_->waits) waited.push_back(wait.count());
    EXPECT_EQ(waited, c.waits);
    // One first call plus one per wait: the row with five failures has four waits and so five
    // calls.
    EXPECT_EQ(routed_->script(task)->calls_made(), c.waits.size() + 1);
    const auto done = events(kSubagentDoneEvent).back();
    EXPECT_EQ(done["status"], c.status);
    // On success the error key is left out of the event, not set to null.
    EXPECT_EQ(done.contains("error"), c.error.has_value());
    // The JSON the model reads.
    const std::string json = quorl::json::dump(quorl::json::to_value(*out));
    // Stops just before the value of elapsed_ms, which differs from run to run. The error stands
    // between result and subagent_call_id and, as in the event, is absent on success.
    const std::string head =
        R"({"results":[{"subagent_type":"verify","status":")" + c.status + R"(","result":)" +
        quorl::json::dump(ordered_json(c.result)) +
        (c.error ? R"(,"error":)" + quorl::json::dump(ordered_json(*c.error)) : std::string()) +
        R"(,"subagent_call_id":")" + r.subagent_call_id + R"(","tool_call_count":0,"elapsed_ms":)";
    EXPECT_TRUE(json.starts_with(head)) << json;
  }
  // One part is left per dispatch, failed ones included.
  EXPECT_EQ(parts_->parts.size(), cases.size());
  const auto& part = *chat::subagent_part(parts_->parts[0]);
  EXPECT_EQ(part.subagent_type, "verify");
  EXPECT_EQ(part.display_name, "Verify");
  EXPECT_EQ(part.task, "check ok");
  EXPECT_EQ(part.status, "ok");
  EXPECT_EQ(part.result, "**Verdict**: PASS");
}

TEST_F(AgentToolTest, IdleChildIsStoppedAtTheFirstCheckPastTheLimit) {
  auto clock = std::make_shared<VirtualTimer>();
  t::ScriptedCall hang;
  // The model call does not finish by itself, so the child makes no progress and the idle limit is
  // what ends the dispatch.
  hang.hang_at_end = true;
  routed_->script("quiet")->push(hang);
  SubagentCtx c = tool_ctx();
  c.timing.clock = clock;
  auto out = AgentTool(c, used_, parts_).call(args({{"explore", "quiet"}}));
  ASSERT_TRUE(out) << out.error();
  const auto& r = out->results[0];
  EXPECT_EQ(r.status, "timeout");
  EXPECT_EQ(r.error,
            "Subagent 'explore' idle for 300s (no tool call or final response) \u2014 likely "
            "wedged on a stalled model or network call");
  // The child is stopped by a check and not at the instant the limit is reached, so the result
  // shows when that check fell: 305 000 ms, which is 5 s beyond the limit of 300 s. Changing how
  // often the dispatch checks would change this number.
  EXPECT_EQ(r.elapsed_ms, 305000u);
  // The dispatch answers without waiting for its child, so the child's thread has to end before
  // the usage can be taken as final.
  threads_->join_all();
  std::lock_guard lock(usage->mutex);
  EXPECT_EQ(usage->usage, TokenUsage{});
}

TEST_F(AgentToolTest, TotalTimeoutAbandonsTheChildAndIgnoresItsLateCalls) {
  // The shell writes its own pid and then exec turns that same process into sleep, so the pid in
  // the file is that of the process the test watches.
  const std::string cmd = "echo $$ > busy.pid; exec sleep 1000";
  routed_->script("busy")->push(
      {t::tool_call("c1", "exec_command", ordered_json{{"cmd", cmd}, {"ttl", 5000}}),
       t::final_usage(1, 1)});
  // Would be asked for only if the child went on after its command; the count of calls below shows
  // that it is not.
  routed_->script("busy")->push({t::text("never"), t::final_usage(1, 1)});
  auto clock = std::make_shared<VirtualTimer>();
  pid_t pid = -1;
  // Time starts to pass once the child's command runs.
  clock->before_first_wait = [&] {
    // Without this hold, virtual time could jump to the limit before the command had started, and
    // there would be no running process to stop. The read fails while the file is missing or still
    // empty, so the check is simply repeated.
    ASSERT_TRUE(test::eventually([&] {
      std::ifstream in(project.path() / "busy.pid");
      return static_cast<bool>(in >> pid) && test::process_alive(pid);
    }));
  };
  SubagentCtx c = tool_ctx();
  c.timing.clock = clock;
  // At 1 000 000 000 ms the idle limit lies far above the total of 3 600 000 ms, so the total
  // limit is the one that ends this child.
  c.timing.idle_limit = milliseconds(1'000'000'000);
  auto out = AgentTool(c, used_, parts_).call(args({{"implement", "busy"}}));
  ASSERT_TRUE(out) << out.error();
  const auto r = out->results[0];
  EXPECT_EQ(r.status, "timeout");
  EXPECT_EQ(r.error, "Subagent 'implement' exceeded total timeout of 3600s");
  EXPECT_EQ(r.elapsed_ms, 3600000u);
  // The call counts from when it is made, although its result did not arrive in time.
  EXPECT_EQ(r.tool_call_count, 1u);
  // A copy taken before the child has ended, to be compared with the stored part once it has.
  const auto part = *chat::subagent_part(parts_->parts.at(0));

  // The child, stopped, ends; its command's result comes too late to be recorded.
  threads_->join_all();
  // Abandoning the child must also end the process its command started. The process may take a
  // moment to disappear, hence the polling.
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); }));
  EXPECT_EQ(parts_->parts.size(), 1u);
  EXPECT_EQ(*chat::subagent_part(parts_->parts[0]), part);
  ASSERT_EQ(part.inner_calls.size(), 1u);
  // The call stays in the record without a result, which marks it as unfinished when the time ran
  // out.
  EXPECT_FALSE(part.inner_calls[0].result);
  EXPECT_EQ(routed_->script("busy")->calls_made(), 1u);
  EXPECT_EQ(events(kSubagentDoneEvent).size(), 1u);
  std::lock_guard lock(usage->mutex);
  EXPECT_EQ(usage->usage, TokenUsage{});
}

TEST_F(AgentToolTest, MemoriesGoInFrontOfTheTaskAndAreMarked) {
  {
    // The block gives the database lock back before the dispatch, which has to mark this row as
    // used.
    auto conn = app.handle().state<db::DbState>().lock();
    // last_used_at is not among the columns filled in, so a value found there later comes from the
    // dispatch.
    ASSERT_TRUE(conn->execute(
        "INSERT INTO persistent_memories (id, scope, project_path, kind, key, summary, detail, "
        "status, created_at, updated_at) VALUES ('m1', 'project', '/p', 'constraint', 'parser', "
        "'Parser must stay strict', 'No lenient JSON', 'active', '2026-01-01', '2026-01-01')"));
  }
  // The context carries the memory itself and the table just holds its row; the id m1 ties the two
  // together for the mark.
  memory::PersistentMemory m;
  m.id = "m1";
  m.scope = "project";
  m.kind = "constraint";
  m.key = "parser";
  m.summary = "Parser must stay strict";
  m.detail = "No lenient JSON";
  m.status = "active";
  const std::string prompt =
      "<persistent_memory>\n- [project:constraint] Parser must stay strict \u2014 No lenient "
      "JSON\n</persistent_memory>\n\nReview the parser change";
  // Queued under the whole prompt, so the child finds this answer only if the memory block was put
  // in front of the task exactly as written above.
  answers(prompt, "looked");
  // This task has no word in common with the memory, and its key is the bare task: memories are
  // chosen for each dispatch and not for the whole call.
  answers("Unrelated words here", "fine");
  SubagentCtx c = tool_ctx();
  c.persistent_memories = {m};
  auto out = AgentTool(c, used_, parts_)
                 .call(args({{"explore", "Review the parser change"},
                             {"explore", "Unrelated words here"}}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->results[0].result, "looked");
  EXPECT_EQ(out->results[1].result, "fine");
  const auto starts = events(kSubagentStartEvent);
  EXPECT_EQ(starts[0]["task"], prompt);
  EXPECT_EQ(starts[1]["task"], "Unrelated words here");
  // The start event shows the text the child was given, while the part keeps the task as the
  // caller wrote it.
  EXPECT_EQ(chat::subagent_part(parts_->parts[0])->task, "Review the parser change");
  {
    auto conn = app.handle().state<db::DbState>().lock();
    // Sets the status to itself, so the row does not change; the number of rows matched tells
    // whether last_used_at was filled in.
    auto stamped = conn->execute(
        "UPDATE persistent_memories SET status = status WHERE id = 'm1' AND last_used_at IS NOT "
        "NULL");
    ASSERT_TRUE(stamped) << stamped.error().to_string();
    EXPECT_EQ(*stamped, 1);
  }
  EXPECT_TRUE(warnings_.empty());

  // A failed mark is one line on standard error; the dispatch goes on with its memories.
  {
    auto conn = app.handle().state<db::DbState>().lock();
    // With the table gone, the mark is bound to fail, while the memories in the context are still
    // there to use.
    ASSERT_TRUE(conn->execute_batch("DROP TABLE persistent_memories;"));
  }
  answers(prompt, "again");
  out = AgentTool(c, used_, parts_).call(args({{"explore", "Review the parser change"}}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->results[0].result, "again");
  // Holds exactly one line, as the earlier, successful mark added none.
  EXPECT_EQ(warnings_,
            (std::vector<std::string>{
                "persistent memory mark_used failed: no such table: persistent_memories"}));
}

}  // namespace
}  // namespace korvane::agents::subagents
