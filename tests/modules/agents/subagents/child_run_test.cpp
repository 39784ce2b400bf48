// One child attempt: against the loopback provider through the real agent-initiated arm, and
// over the scripted model for turn counts, failures and stops.

#include "modules/agents/subagents/child_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "chat_stream_script.hpp"
#include "mock_provider.hpp"
#include "modules/agents/chat/start_agent.hpp"
#include "modules/agents/subagents/child_tools.hpp"
#include "modules/agents/subagents/defs.hpp"
#include "process_probe.hpp"
#include "subagent_fixture.hpp"

namespace korvane::agents::subagents {
namespace {

namespace t = korvane::testing;
using nlohmann::ordered_json;
using quorl::completion::TokenUsage;
using test_support::MockProviderServer;
using test_support::MockResponse;
using testing::SubagentFixture;
using Result = tl::expected<std::string, ChildRunError>;

// The tests change the inherited members (provider, usage, clock, script) directly. Provider
// fields must be set before input() is called, because input() reads them through ctx() at that
// moment.
class ChildRunTest : public ::testing::Test, public SubagentFixture {
 protected:
  // Builds the attempt's input from a single context value, so provider, model, tools and client
  // arm agree with each other. The caller keeps a copy of the gate if it wants to stop the child
  // later.
  ChildRunInput input(const SubagentDef& def, std::shared_ptr<AttemptGate> gate,
                      std::string prompt = "Check calc.py.") {
    const SubagentCtx c = ctx();
    return ChildRunInput{.provider = c.provider,
                         .model = c.model,
                         .tools = build_child_tools(def, c),
                         .prompt = std::move(prompt),
                         .system_prompt = def.system_prompt,
                         .max_tokens = child_max_tokens(c.provider, c.model),
                         .turn_limit = def.max_turns,
                         .hook = hook(track_, std::move(gate)),
                         .usage_total = usage,
                         .client_arm = c.client_arm};
  }

  // For runs that are not stopped: the test keeps no handle on the gate, so nothing in it can
  // close the gate.
  ChildRunInput input(const SubagentDef& def) {
    return input(def, std::make_shared<AttemptGate>());
  }

  // Copies the total under its mutex, since a child on another thread may be adding to it.
  TokenUsage total() {
    std::lock_guard lock(usage->mutex);
    return usage->usage;
  }

  // Runs the child on a thread of its own, as a dispatch does.
  std::future<Result> start(ChildRunInput in) {
    // The async policy forces a real thread; a deferred task would not run until get(), and
    // wait_for() would never report ready. The future's destructor waits for the child, so it
    // cannot outlive the fixture. The lambda is mutable because it moves its captured input out.
    return std::async(std::launch::async,
                      [in = std::move(in)]() mutable { return run_subagent(std::move(in)); });
  }

  // Every input() passes this same track to the hook, which is how a test sees the child's
  // activity and tool calls from outside.
  std::shared_ptr<DispatchTrack> track_ = track();
  // Refers to the entry in the definition table itself, so the table must hold the id "verify".
  const SubagentDef& verify_ = *find_subagent_def("verify");
};

TEST_F(ChildRunTest, RequestCarriesTheKindAndTheTaskOverTheWire) {
  struct Case {
    std::string what;
    std::string type;
    std::string name;
    std::uint64_t max_tokens;
  };
  // Both cases send the same model name, so the different token limits, 16384 and 8192, must come
  // from the provider's fields.
  for (const auto& c : std::vector<Case>{{"moonshot", "moonshotai", "Moonshot AI", 16384},
                                         {"other", "openai", "Some Service", 8192}}) {
    SCOPED_TRACE(c.what);
    MockProviderServer server({test_support::text_turn({"**Verdict**: ", "PASS"})});
    provider.type = c.type;
    provider.name = c.name;
    provider.api_key = "k";
    provider.base_url = server.base_url();
    auto in = input(verify_);
    // Replaces the fixture's arm so that the request really goes to the loopback server. It has to
    // follow input(), which fills client_arm from the context.
    in.client_arm = chat::subagent_completion_model;
    // The total is not reset between the cases: the second one starts from 100 input and 10 output
    // tokens, so only the difference can be checked.
    const TokenUsage before = total();
    auto out = run_subagent(std::move(in));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "**Verdict**: PASS");

    ASSERT_EQ(server.request_count(), 1u);
    const ordered_json body = ordered_json::parse(server.requests()[0].body);
    EXPECT_EQ(body["model"], "test-model");
    EXPECT_EQ(body["max_tokens"], c.max_tokens);
    // Exactly two messages: the child gets its system prompt and its task, and nothing of the
    // parent's conversation.
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"][0]["text"], verify_.system_prompt);
    EXPECT_EQ(body["messages"][1]["role"], "user");
    // Searching the dumped JSON works whether the content is a plain string or a list of parts.
    EXPECT_EQ(quorl::json::dump(body["messages"][1]["content"]).find("Check calc.py.") !=
                  std::string::npos,
              true)
        << body["messages"][1].dump();
    std::vector<std::string> tool_names;
    for (const auto& tool : body["tools"]) tool_names.push_back(tool["function"]["name"]);
    std::vector<std::string> expected;
    // The expected names come from the builder itself, so this checks that the request keeps all
    // the tools and their order, whatever the table lists.
    for (const auto& tool : build_child_tools(verify_, ctx())) expected.push_back(tool->name());
    EXPECT_EQ(tool_names, expected);
    EXPECT_FALSE(body.contains("temperature"));
    // The usage of the child's turns went into the run's total.
    EXPECT_EQ(total().input_tokens - before.input_tokens, 100u);
    EXPECT_EQ(total().output_tokens - before.output_tokens, 10u);
  }
}

TEST_F(ChildRunTest, CopilotChildSaysTheAgentInitiatedIt) {
  MockProviderServer server({test_support::text_turn({"done"})});
  provider.type = "github-copilot";
  provider.api_key = "k";
  provider.base_url = server.base_url();
  auto in = input(verify_);
  in.client_arm = chat::subagent_completion_model;
  ASSERT_TRUE(run_subagent(std::move(in)));
  ASSERT_EQ(server.request_count(), 1u);
  // The child's prompt travels as a user message, yet the header must still name the agent as the
  // initiator.
  EXPECT_EQ(server.requests()[0].header("x-initiator"), "agent");
}

TEST_F(ChildRunTest, FactoryErrorComesBackUnchangedWithoutARequest) {
  MockProviderServer server({test_support::text_turn({"never"})});
  provider.type = "github-copilot";
  // A line break is not allowed in an HTTP header value, so this key makes the client fail to
  // build. That happens before any connection, which is why the server must count zero requests.
  provider.api_key = "bad\nkey";
  provider.base_url = server.base_url();
  auto in = input(verify_);
  in.client_arm = chat::subagent_completion_model;
  auto out = run_subagent(std::move(in));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "failed to parse header value");
  // The flag separates a real failure from an attempt that was ended through its gate.
  EXPECT_FALSE(out.error().stopped);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(total(), TokenUsage{});
}

TEST_F(ChildRunTest, FailuresGiveTheirTextAndAddNoUsage) {
  // The test never creates missing.txt. Whatever the read answers, the child has to go on to the
  // next turn, or the expected errors below would not be reached.
  const auto read = [](const std::string& id) {
    return t::tool_call(id, "read_file", ordered_json{{"path", "missing.txt"}});
  };
  struct Case {
    std::string what;
    std::function<void(t::Script&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"provider fails in the third turn",
       [&](t::Script& s) {
         // Two turns finish with 110 input and 11 output tokens between them before the third one
         // fails. None of it may reach the total, because a failed attempt adds nothing.
         s.push({read("c1"), t::final_usage(50, 5)});
         s.push({read("c2"), t::final_usage(60, 6)});
         s.push({t::text("partial"), t::provider_error("upstream reset")});
       },
       "CompletionError: ProviderError: upstream reset"},
      {"turn limit",
       [&](t::Script& s) {
         // More turns than the limit of 200, so the run ends on the limit and not because the
         // script ran dry.
         for (int i = 0; i < 202; ++i)
           s.push({read("c" + std::to_string(i)), t::final_usage(1, 1)});
       },
       "PromptError: MaxTurnError: (reached max turn limit: 200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.script(*script);
    auto out = run_subagent(input(verify_));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
    EXPECT_FALSE(out.error().stopped);
    EXPECT_EQ(total(), TokenUsage{});
  }
}

TEST_F(ChildRunTest, LastTurnsTextIsTheResultAndUsageSaturates) {
  {
    std::lock_guard lock(usage->mutex);
    // Only 5 below the maximum. The two turns add 10 + 20 = 30, which would wrap round to 24 in
    // plain unsigned arithmetic; the total has to stay at the maximum instead.
    usage->usage.input_tokens = std::numeric_limits<std::uint64_t>::max() - 5;
  }
  // The text beside a tool call belongs to an intermediate turn and must not show up in the
  // result.
  script->push({t::text("Looking first."),
                t::tool_call("c1", "read_file", ordered_json{{"path", "a"}}),
                t::final_usage(10, 1)});
  script->push({t::text("**Verdict**: PASS"), t::final_usage(20, 2)});
  auto out = run_subagent(input(verify_, std::make_shared<AttemptGate>(), "the task"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "**Verdict**: PASS");
  EXPECT_EQ(total().input_tokens, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(total().output_tokens, 3u);
  const auto first = script->requests().at(0);
  EXPECT_EQ(first.chat_history.len(), 2u);  // the preamble and the task
  EXPECT_EQ(first.max_tokens, 8192u);

  // A final turn with usage but no text is a success with an empty string, not an error.
  script->push({t::final_usage(1, 1)});
  auto empty = run_subagent(input(verify_));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(ChildRunTest, HangingStreamEndsPromptlyWhenStopped) {
  MockResponse hanging = MockResponse::event_stream(
      {test_support::sse_data(test_support::chat_chunk(ordered_json{{"content", "thinking"}}))});
  hanging.hang = true;
  MockProviderServer server({hanging});
  provider.base_url = server.base_url();
  provider.api_key = "k";
  // Set before the child starts, so the track can show 42 only after the running child has
  // reported activity.
  clock->ms = 42;
  auto gate = std::make_shared<AttemptGate>();
  auto in = input(verify_, gate);
  in.client_arm = chat::subagent_completion_model;
  auto child = start(std::move(in));
  // The first piece arrived: the child now waits in the middle of the body.
  ASSERT_TRUE(test::eventually([&] { return track_->last_activity_ms() == 42; }));
  const auto stop_at = std::chrono::steady_clock::now();
  gate->close();
  // The 10 seconds only keep a broken stop from blocking the test in get(); the real requirement
  // is the one-second limit checked next.
  ASSERT_EQ(child.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(1));
  auto out = child.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().stopped);
  // A stopped attempt, like a failed one, leaves the run's total alone.
  EXPECT_EQ(total(), TokenUsage{});
}

TEST_F(ChildRunTest, StopDuringACommandKillsItAndChangesNothingAfter) {
  // The shell writes its own process id and then exec replaces it with sleep under the same id.
  // The file therefore names the very process that has to die.
  const std::string cmd = "echo $$ > sleep.pid; exec sleep 1000";
  script->push({t::tool_call("c1", "exec_command", ordered_json{{"cmd", cmd}, {"ttl", 5000}}),
                t::final_usage(1, 1)});
  // This turn must stay unused: the stop comes during the first turn's command, so the model is
  // called once.
  script->push({t::text("never"), t::final_usage(1, 1)});
  auto gate = std::make_shared<AttemptGate>();
  auto child = start(input(verify_, gate));
  pid_t pid = -1;
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream in(project.path() / "sleep.pid");
    // The file may be missing or still empty on early polls; the extraction then fails and the
    // condition is tried again.
    return static_cast<bool>(in >> pid) && test::process_alive(pid);
  }));
  const auto stop_at = std::chrono::steady_clock::now();
  gate->close();
  ASSERT_EQ(child.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(1));
  EXPECT_TRUE(child.get().error().stopped);
  // Polled, because the process may take a moment to disappear after the child has returned.
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); }));
  // The call was recorded when it was asked for; its result never was.
  EXPECT_EQ(track_->tool_call_count(), 1u);
  ASSERT_EQ(track_->inner_calls().size(), 1u);
  EXPECT_FALSE(track_->inner_calls()[0].result);
  EXPECT_EQ(script->calls_made(), 1u);
  EXPECT_EQ(total(), TokenUsage{});
}

}  // namespace
}  // namespace korvane::agents::subagents
