/*
 * Drives PermissionHook the way an agent run does and checks which tool calls pass, which wait for
 * the user and how each wait ends. A held call publishes a request event, leaves a sender in
 * PendingApprovals and blocks its thread until that sender answers, is destroyed, or the stop
 * token fires. The tests therefore answer, drop or stop from another thread. The recorder shows
 * which questions were published, and a ToolGate can refuse a call before any question is asked.
 */
#include "modules/agents/hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.hpp"

namespace korvane::agents::hooks {
namespace {

namespace pr = quorl::agent::prompt_request;

constexpr std::string_view kDangerous = R"({"cmd":"rm -rf build"})";

// Waits for the hook to publish its sender for `call_id`, then takes it.
ApprovalSender take_when_pending(const PendingApprovals& pending, const std::string& call_id) {
  // There is no time limit, so use this only for a call that is sure to be held.
  for (;;) {
    if (auto sender = pending.take(call_id)) return std::move(*sender);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The recorder is created from shell, so shell must stay declared before it. Hooks and tests work
// on the same pending approvals, which is how a test can answer a hook's question.
struct HookFixture : ::testing::Test {
  app::App shell;
  std::shared_ptr<app::EventRecorder> recorder = shell.handle().attach_recorder();
  PendingApprovals pending;

  PermissionHook hook(bool bypass, std::set<std::string> allowed = {}) {
    return PermissionHook(shell.handle(), "s1", pending,
                          std::make_shared<const std::set<std::string>>(std::move(allowed)),
                          bypass);
  }
};

TEST_F(HookFixture, CallsLetThroughWithoutAsking) {
  struct Case {
    const char* tool;
    std::string_view arguments;
    bool bypass;
    std::set<std::string> allowed;
  };
  // Each row passes for its own reason: the plan tools even with dangerous arguments, exec_command
  // through the allowed set, through bypass or through a harmless command, and a tool that only
  // reads. No thread answers here, so a held call would block the test.
  const Case cases[] = {
      {"write_plan", kDangerous, false, {}},
      {"update_plan_status", kDangerous, false, {}},
      {"exec_command", kDangerous, false, {"exec_command"}},
      {"exec_command", kDangerous, true, {}},
      {"exec_command", R"({"cmd":"ls -la"})", false, {}},
      {"read_file", R"({"path":"a"})", false, {}},
  };
  for (const auto& c : cases) {
    auto h = hook(c.bypass, c.allowed);
    EXPECT_EQ(h.on_tool_call(c.tool, std::nullopt, "i1", c.arguments, {}),
              pr::ToolCallDecision(pr::Continue{}))
        << c.tool;
  }
  EXPECT_TRUE(recorder->events().empty());
}

// What a run's gate was asked, in order; `refusal` is its answer before a tool call.
struct RecordingGate : ToolGate {
  std::vector<std::string> calls;
  std::optional<std::string> refusal;
  void answer_started() override { calls.emplace_back("started"); }
  std::optional<std::string> before_tool() override {
    calls.emplace_back("before tool");
    return refusal;
  }
};

// The gate starts with every streamed piece and is asked before every tool call, clones
// included, ahead of any approval: its refusal ends the prompt and no question is published.
TEST_F(HookFixture, GateStartsWithTheAnswerAndPrecedesEveryToolCall) {
  auto gate = std::make_shared<RecordingGate>();
  // With no allowed set and no bypass, kDangerous would have to be approved, so the refusal
  // further down can only come from the gate.
  PermissionHook h(shell.handle(), "s1", pending, nullptr, /*bypass_approvals=*/false, gate);
  EXPECT_EQ(h.on_text_chunk("Hi", ""), pr::HookDecision(pr::Continue{}));
  const quorl::streaming::ToolCallDeltaPart piece{
      quorl::streaming::ToolCallDeltaPart::ArgumentsChunk{"{"}};
  EXPECT_EQ(h.on_tool_call_chunk("c1", "i1", piece), pr::HookDecision(pr::Continue{}));
  auto clone = h.clone();
  EXPECT_EQ(clone->on_tool_call("read_file", std::nullopt, "i1", R"({"path":"a"})", {}),
            pr::ToolCallDecision(pr::Continue{}));
  // The hook holds the same gate object, so a refusal set after construction takes effect on the
  // next call.
  gate->refusal = "no work tree";
  EXPECT_EQ(h.on_tool_call("exec_command", std::string("p2"), "i2", kDangerous, {}),
            pr::ToolCallDecision(pr::Terminate{"no work tree"}));
  // The text piece and the tool call piece give the two starts. The clone's call and the refused
  // call give the two questions, so the clone reports to the same gate.
  EXPECT_EQ(gate->calls,
            (std::vector<std::string>{"started", "started", "before tool", "before tool"}));
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_FALSE(pending.take("i2").has_value());
}

TEST_F(HookFixture, HeldCallPublishesRequestAndFollowsTheAnswer) {
  struct Case {
    ApprovalResponse answer;
    pr::ToolCallDecision expected;
  };
  // A denial without a message gets a fixed sentence. A message is passed on untouched, with its
  // leading space and final newline.
  const Case cases[] = {
      {Approve{}, pr::Continue{}},
      {Deny{}, pr::Skip{"User denied the tool call."}},
      {Deny{" not now\n"},
       pr::Skip{"User denied the tool call with the following message:  not now\n"}},
  };
  for (const auto& c : cases) {
    auto h = hook(false);
    // on_tool_call blocks this thread until the answer arrives, so the answering thread has to be
    // running first.
    std::thread answerer([&] { (void)take_when_pending(pending, "i7").send(c.answer); });
    auto decision = h.on_tool_call("exec_command", std::string("p7"), "i7", kDangerous, {});
    answerer.join();
    EXPECT_EQ(decision, c.expected);
  }
  auto events = recorder->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "chat-tool-approval-request");
  // The published call_id is the internal id i7, not the provider's p7, and the arguments travel
  // as a JSON string rather than as an object.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"session_id":"s1","call_id":"i7","tool_name":"exec_command",)"
            R"("arguments":"{\"cmd\":\"rm -rf build\"}"})");
}

TEST_F(HookFixture, NewerRequestUnderTheSameIdClosesTheFirstWait) {
  auto first_hook = hook(false);
  auto second_hook = first_hook.clone();
  pr::ToolCallDecision first;
  std::thread waiter(
      [&] { first = first_hook.on_tool_call("agent", std::nullopt, "dup", "{}", {}); });
  while (recorder->events().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The second call starts only after the first request has been published, which fixes which of
  // the two is the newer.
  pr::ToolCallDecision second;
  std::thread second_waiter(
      [&] { second = second_hook->on_tool_call("agent", std::nullopt, "dup", "{}", {}); });
  // The first wait must end before anything is answered, so only the newer request can have closed
  // it. From then on the sender under "dup" belongs to the second call, and the Approve below
  // cannot reach the wrong one.
  waiter.join();
  EXPECT_EQ(first, pr::ToolCallDecision(pr::Skip{"Approval channel closed without response."}));
  (void)take_when_pending(pending, "dup").send(Approve{});
  second_waiter.join();
  EXPECT_EQ(second, pr::ToolCallDecision(pr::Continue{}));
}

TEST_F(HookFixture, DroppedSenderAndStopEndTheWait) {
  auto h = hook(false);
  // The returned sender is a temporary that dies at the end of the statement without sending,
  // which closes the channel.
  std::thread dropper([&] { take_when_pending(pending, "gone"); });
  EXPECT_EQ(h.on_tool_call("agent", std::nullopt, "gone", "{}", {}),
            pr::ToolCallDecision(pr::Skip{"Approval channel closed without response."}));
  dropper.join();

  std::stop_source stop;
  // One event is left from the "gone" call, so a count of two means that "held" has published its
  // request. Stopping earlier could end the call before it had asked.
  std::thread stopper([&] {
    while (recorder->events().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  EXPECT_EQ(h.on_tool_call("agent", std::nullopt, "held", "{}", stop.get_token()),
            pr::ToolCallDecision(pr::Skip{"Approval wait stopped: the run was cancelled."}));
  stopper.join();
}

}  // namespace
}  // namespace korvane::agents::hooks
