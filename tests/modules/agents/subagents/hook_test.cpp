// The sub-agent hook: what each callback counts, stamps, records and emits, the parent's
// decision, and the closed gate of an abandoned attempt.

#include "modules/agents/subagents/hook.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "json/dump.hpp"
#include "subagent_fixture.hpp"

namespace korvane::agents::subagents {
namespace {

namespace pr = quorl::agent::prompt_request;
using nlohmann::ordered_json;
using testing::SubagentFixture;

// Takes the recorder, clock and approvals from the shared fixture. GoogleTest builds a new fixture
// for each test, so counts, events and the clock start afresh.
class SubagentHookTest : public ::testing::Test, public SubagentFixture {
 protected:
  // Gives each announced tool call as dumped text, in emission order, so a missing, extra or
  // altered field fails the comparison.
  std::vector<std::string> tool_call_events() const {
    std::vector<std::string> out;
    for (const auto& payload : recorder->payloads(kSubagentToolCallEvent)) {
      out.push_back(quorl::json::dump(payload));
    }
    return out;
  }
  void at(std::int64_t ms) { clock->ms = ms; }
};

// Puts a record on one line for comparison. A missing result prints as (none), which keeps it
// apart from an empty string result, printed as a pair of quotes.
std::string describe(const chat::SubagentInnerToolCall& call) {
  return call.id + " " + call.name + " " + quorl::json::dump(call.arguments) + " -> " +
         (call.result ? quorl::json::dump(*call.result) : std::string("(none)"));
}

std::vector<std::string> describe(const std::vector<chat::SubagentInnerToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(describe(call));
  return out;
}

TEST_F(SubagentHookTest, CallbacksCountStampRecordAndEmit) {
  at(1000);
  // The track takes its start time from the clock, so the clock has to be set first. Activity
  // stamps are milliseconds since that start: a call at 1250 on a track begun at 1000 gives 250.
  auto tr = track();
  auto h = hook(tr, std::make_shared<AttemptGate>());
  const quorl::streaming::FinalResponse no_response;

  // Each step: a callback at a clock time, then the counter and the activity stamp.
  struct Step {
    std::int64_t at_ms;
    std::function<void()> call;
    std::uint64_t count;
    std::uint64_t activity;
  };
  // The turn start at 1005 leaves the stamp at 0, while text, tool calls, tool results and the
  // turn response each move it. The counter grows with tool calls alone.
  const std::vector<Step> steps = {
      {1005, [&] { h.on_turn_start(quorl::completion::Message::user("x"), {}); }, 0, 0},
      {1010, [&] { h.on_text_chunk("a", "a"); }, 0, 10},
      {1020,
       [&] {
         // A streamed piece of a tool call neither counts nor stamps: at 1020 the activity is
         // still the 10 left by the text chunk at 1010.
         h.on_tool_call_chunk(
             "c1", "i1",
             quorl::streaming::ToolCallDeltaPart{quorl::streaming::ToolCallDeltaPart::Name{"x"}});
       },
       0, 10},
      {1250,
       [&] {
         // The fixture's hook bypasses approval by default, so the call returns Continue at once
         // with nobody answering.
         EXPECT_EQ(h.on_tool_call("read_file", std::string("c1"), "i1", R"({"path":"a.txt"})", {}),
                   pr::ToolCallDecision(pr::Continue{}));
       },
       1, 250},
      {1400,
       [&] { h.on_tool_result("read_file", std::string("c1"), "i1", "{}", R"({"ok":true})"); }, 1,
       400},
      {1500, [&] { h.on_tool_call("exec_command", std::nullopt, "i2", "plain words", {}); }, 2,
       500},
      {1510, [&] { h.on_tool_call("exec_command", std::nullopt, "i3", R"({"cmd":"ls")", {}); }, 3,
       510},
      {1520, [&] { h.on_tool_call("fetch", std::nullopt, "i4", "", {}); }, 4, 520},
      {1530, [&] { h.on_tool_result("exec_command", std::nullopt, "i3", "", "total 0\n"); }, 4,
       530},
      {1540, [&] { h.on_tool_result("exec_command", std::nullopt, "i9", "", "[1,2]"); }, 4, 540},
      {1999, [&] { h.on_turn_response(no_response); }, 4, 999},
  };
  for (const auto& step : steps) {
    // The clock must move before the callback runs, because the callback reads it for the stamp.
    at(step.at_ms);
    step.call();
    EXPECT_EQ(tr->tool_call_count(), step.count) << step.at_ms;
    EXPECT_EQ(tr->last_activity_ms(), step.activity) << step.at_ms;
  }

  // Arguments and results that parse as JSON are kept as values, the rest as JSON strings: the cmd
  // object without its closing brace turns into a quoted string, and so does the plain output of
  // i3. The result for i9 matches no record and is dropped, though it did move the stamp to 540.
  EXPECT_EQ(describe(tr->inner_calls()), (std::vector<std::string>{
                                             R"(i1 read_file {"path":"a.txt"} -> {"ok":true})",
                                             R"(i2 exec_command "plain words" -> (none))",
                                             R"(i3 exec_command "{\"cmd\":\"ls\"" -> "total 0\n")",
                                             R"(i4 fetch "" -> (none))",
                                         }));
  // Events carry the arguments as the raw text the model sent, even where the record holds them
  // parsed. That is why the quotes in the i1 path are escaped here and not above.
  EXPECT_EQ(tool_call_events(),
            (std::vector<std::string>{
                R"({"session_id":"s1","subagent_call_id":"d1","internal_call_id":"i1",)"
                R"("name":"read_file","arguments":"{\"path\":\"a.txt\"}"})",
                R"({"session_id":"s1","subagent_call_id":"d1","internal_call_id":"i2",)"
                R"("name":"exec_command","arguments":"plain words"})",
                R"({"session_id":"s1","subagent_call_id":"d1","internal_call_id":"i3",)"
                R"("name":"exec_command","arguments":"{\"cmd\":\"ls\""})",
                R"({"session_id":"s1","subagent_call_id":"d1","internal_call_id":"i4",)"
                R"("name":"fetch","arguments":""})",
            }));
  // Four tool calls give four events, so text, results and turn callbacks emit nothing.
  EXPECT_EQ(recorder->names().size(), 4u);
}

TEST_F(SubagentHookTest, ResultGoesToTheNewestRecordOfItsId) {
  auto tr = track();
  auto h = hook(tr, std::make_shared<AttemptGate>());
  // Two records share one id, so the id alone does not tell which one a result belongs to.
  h.on_tool_call("read_file", std::nullopt, "same", "{}", {});
  h.on_tool_call("read_file", std::nullopt, "same", "{}", {});
  h.on_tool_result("read_file", std::nullopt, "same", "{}", "first");
  h.on_tool_result("read_file", std::nullopt, "same", "{}", "second");
  // Both results went to the second record, where "second" replaced "first". The older record is
  // left without a result, not filled in turn.
  EXPECT_EQ(describe(tr->inner_calls()), (std::vector<std::string>{
                                             R"(same read_file {} -> (none))",
                                             R"(same read_file {} -> "second")",
                                         }));
}

TEST_F(SubagentHookTest, ApprovalIsTheParentsAndARefusedCallStaysCounted) {
  at(0);
  auto tr = track();
  auto h = hook(tr, std::make_shared<AttemptGate>(), /*bypass=*/false);
  // With bypass off, on_tool_call blocks until the parent answers, so the answer has to come from
  // another thread.
  std::thread answerer([&] {
    std::optional<ApprovalSender> sender;
    // The approval is registered inside on_tool_call, which may not have run yet, so take is
    // polled until it yields a sender.
    while (!(sender = approvals.take("i1"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    at(9000);  // the wait is idle time: the stamp stays at the call
    (void)std::move(*sender).send(Deny{});
  });
  // This cannot race with the 9000 set by the other thread: that thread touches the clock after
  // finding the approval, which exists once the call below has begun.
  at(300);
  auto decision =
      h.on_tool_call("exec_command", std::string("p1"), "i1", R"({"cmd":"rm -rf build"})", {});
  answerer.join();
  // A denial skips this one tool call and hands the model a reason; it does not terminate the
  // child.
  EXPECT_EQ(decision, pr::ToolCallDecision(pr::Skip{"User denied the tool call."}));
  EXPECT_EQ(tr->tool_call_count(), 1u);
  EXPECT_EQ(tr->last_activity_ms(), 300u);
  // The refused call keeps its record with no result, in line with the counter staying at 1.
  EXPECT_EQ(describe(tr->inner_calls()),
            (std::vector<std::string>{R"(i1 exec_command {"cmd":"rm -rf build"} -> (none))"}));
  // Announced first, then asked for under the parent run's session.
  EXPECT_EQ(recorder->names(),
            (std::vector<std::string>{"subagent-tool-call", "chat-tool-approval-request"}));
  EXPECT_EQ(recorder->payloads("chat-tool-approval-request")[0]["session_id"], "s1");
}

TEST_F(SubagentHookTest, CopiesAndLaterAttemptsShareTheTrack) {
  auto tr = track();
  auto first = hook(tr, std::make_shared<AttemptGate>());
  // The clone must hold the same track, not a copy of its counters, or the call made through it
  // would be missing from the total below.
  auto copy = first.clone();
  first.on_tool_call("read_file", std::nullopt, "i1", "{}", {});
  copy->on_tool_call("read_file", std::nullopt, "i2", "{}", {});
  // A retry gets a gate of its own but keeps the track, so its call adds to those of the first
  // attempt: two before, three after.
  auto second_attempt = hook(tr, std::make_shared<AttemptGate>());
  second_attempt.on_tool_call("read_file", std::nullopt, "i3", "{}", {});
  EXPECT_EQ(tr->tool_call_count(), 3u);
  EXPECT_EQ(tr->inner_calls().size(), 3u);
  // Another dispatch starts from nothing.
  EXPECT_EQ(track("d2")->tool_call_count(), 0u);
}

TEST_F(SubagentHookTest, ClosedGateLetsNothingThrough) {
  at(0);
  auto tr = track();
  auto gate = std::make_shared<AttemptGate>();
  auto h = hook(tr, gate);
  // One call while the gate is open sets the baseline: count 1, stamp 0, one record and one event.
  h.on_tool_call("read_file", std::nullopt, "i1", "{}", {});
  gate->close();
  // Closing the gate also requests a stop on its token, so work that was handed the token is told
  // to end.
  EXPECT_TRUE(gate->token().stop_requested());
  // Moving the clock makes a late stamp visible: a callback that got past the gate would leave 700
  // where 0 is expected.
  at(700);
  // A call after the close is answered with Terminate, and it is neither counted, recorded nor
  // announced.
  EXPECT_EQ(h.on_tool_call("read_file", std::nullopt, "i2", "{}", gate->token()),
            pr::ToolCallDecision(pr::Terminate{"sub-agent stopped"}));
  h.on_tool_result("read_file", std::nullopt, "i1", "{}", "late");
  h.on_text_chunk("late", "late");
  h.on_turn_response(quorl::streaming::FinalResponse{});
  EXPECT_EQ(tr->tool_call_count(), 1u);
  EXPECT_EQ(tr->last_activity_ms(), 0u);
  // The late result names a call that was recorded, so it is the gate that drops it and not an
  // unknown id.
  EXPECT_EQ(describe(tr->inner_calls()), (std::vector<std::string>{"i1 read_file {} -> (none)"}));
  EXPECT_EQ(recorder->names().size(), 1u);
}

TEST_F(SubagentHookTest, ApprovalThatEndsAfterTheGateClosedRunsNoTool) {
  auto gate = std::make_shared<AttemptGate>();
  auto h = hook(track(), gate, /*bypass=*/false);
  std::thread closer([&] {
    std::optional<ApprovalSender> sender;
    while (!(sender = approvals.take("i1"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The gate closes before the approval is sent, so the hook cannot see the approval while the
    // gate is still open.
    gate->close();
    (void)std::move(*sender).send(Approve{});
  });
  auto decision =
      h.on_tool_call("exec_command", std::nullopt, "i1", R"({"cmd":"rm -rf x"})", gate->token());
  closer.join();
  // An approval does not outrank the closed gate: the hook has to look at the gate again after the
  // wait, or the command would run for an abandoned attempt.
  EXPECT_EQ(decision, pr::ToolCallDecision(pr::Terminate{"sub-agent stopped"}));
}

}  // namespace
}  // namespace korvane::agents::subagents
