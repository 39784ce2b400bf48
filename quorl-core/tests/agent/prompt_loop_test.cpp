/*
 * Runs whole streaming prompts against a scripted model and compares the elements, the final
 * response, the model calls and the tool runs with what is expected. make_agent builds an agent
 * whose script takes one push per model call; run sends the prompt, turns each element into a
 * short line and keeps the last error and final response. Hooks defined between the tests
 * terminate, skip, record or request a stop at chosen callbacks. The script must be filled before
 * run, which returns after the prompt has ended.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../tool/test_tools.hpp"
#include "agent/builder.hpp"
#include "agent/prompt_request/streaming.hpp"
#include "recording_timer.hpp"
#include "scripted_model.hpp"
#include "trace_recorder.hpp"

namespace quorl::agent::prompt_request {
namespace {

using completion::Message;
using korvane::testing::final_usage;
using korvane::testing::Script;
using korvane::testing::ScriptedModel;
using korvane::testing::text;
using korvane::testing::tool_call;
using korvane::testing::tool_call_delta;

// Every element of a prompt as a short line, and the final response when there was one.
struct Run {
  std::vector<std::string> items;
  // Filled when a FinalResponse element arrives, so it stays empty for a prompt that failed or was
  // ended early.
  std::optional<FinalResponse> final;
  std::optional<std::string> error;
  SendOutcome outcome = SendOutcome::Ended;
};

// Tries the alternatives one by one; what remains after them is reported as the provider's final
// item, which the scripts here produce with final_usage.
std::string describe(const streaming::StreamedAssistantContent& content) {
  using Content = streaming::StreamedAssistantContent;
  if (auto* piece = std::get_if<Content::Text>(&content.value)) return "text:" + piece->text;
  if (auto* call = std::get_if<Content::ToolCall>(&content.value)) {
    return "tool_call:" + call->tool_call.function.name;
  }
  if (std::get_if<Content::Reasoning>(&content.value)) return "reasoning";
  if (auto* delta = std::get_if<Content::ReasoningDelta>(&content.value)) {
    return "reasoning_delta:" + delta->reasoning;
  }
  if (std::get_if<Content::ToolCallDelta>(&content.value)) return "tool_call_delta";
  return "provider_final";
}

std::string result_text(const completion::ToolResult& result) {
  std::string out;
  for (const auto& item : result.content) {
    if (auto* piece = std::get_if<completion::Text>(&item.value)) out += piece->text;
  }
  return out;
}

// stop_at can end the prompt from inside the consumer at a chosen element, while stop is the token
// that cancels it from outside; the outcome tells the two apart.
Run run(StreamingPromptRequest request, std::stop_token stop = {},
        std::function<bool(const StreamElement&)> stop_at = nullptr) {
  Run out;
  out.outcome = std::move(request).send(stop, [&](StreamElement element) {
    // Asked before the element is recorded but acted on after, so the element that stops the
    // prompt is still the last item.
    bool stop_here = stop_at && stop_at(element);
    if (!element) {
      out.error = element.error().to_string();
      out.items.push_back("error");
    } else if (auto* assistant =
                   std::get_if<streaming::StreamedAssistantContent>(&element->value)) {
      out.items.push_back(describe(*assistant));
    } else if (auto* result = std::get_if<ToolResultItem>(&element->value)) {
      out.items.push_back("tool_result:" + result_text(result->tool_result));
    } else if (std::holds_alternative<DroppedAnswer>(element->value)) {
      out.items.push_back("dropped");
    } else {
      out.final = std::get<FinalResponse>(element->value);
      out.items.push_back("final_response:" + out.final->response);
    }
    return stop_here ? ConsumerAnswer::Stop : ConsumerAnswer::Continue;
  });
  return out;
}

std::vector<std::string> roles(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    out.push_back(std::holds_alternative<Message::User>(message.value)        ? "user"
                  : std::holds_alternative<Message::Assistant>(message.value) ? "assistant"
                                                                              : "system");
  }
  return out;
}

struct Fixture {
  std::shared_ptr<Script> script;
  // Shares its run counter with the copy inside the agent, so a test can count tool runs from
  // outside.
  testing::Add add;
  Agent agent;
};

// The script starts empty; a test pushes one entry for each model call it expects, plus spare ones
// where it shows that no further call is made.
Fixture make_agent(std::optional<std::size_t> turn_limit = 200,
                   std::unique_ptr<PromptHook> hook = nullptr) {
  auto [model, script] = ScriptedModel::make();
  testing::Add add;
  auto builder = AgentBuilder<>(std::move(model))
                     .preamble("You add numbers.")
                     .tool(add)
                     .tool(testing::Blocking{});
  builder.turn_limit = turn_limit;
  builder.prompt_hook = std::move(hook);
  return Fixture{script, add, std::move(builder).build()};
}

TEST(PromptLoop, TwoToolTurnsThenTextInGoldenOrder) {
  auto f = make_agent();
  f.script->push(
      {text("Adding"), tool_call("c1", "add", {{"a", 1}, {"b", 2}}), final_usage(10, 5, 2)});
  // The arguments come as a JSON text here and as an object in the first turn; both forms reach
  // the tool alike.
  f.script->push(
      {tool_call("c2", "add", json::Value::parse(R"({"a":3,"b":4})").dump()), final_usage(20, 6)});
  f.script->push({text("Sum "), text("is 7"), final_usage(30, 7, 1)});

  // with_history, even with an empty history, makes the final response carry the conversation;
  // ToolFailuresBecomeResultsAndThePromptGoesOn leaves it out and gets none.
  auto result = run(
      StreamingPromptRequest::from_agent(f.agent, "add 1 and 2, then 3 and 4").with_history({}));
  // The tool result comes before the provider's final item of its turn, because the call is run
  // while the stream is still being read. The final response holds the last turn's text alone:
  // "Adding" is not in it.
  EXPECT_EQ(result.items,
            (std::vector<std::string>{
                "text:Adding", "tool_call:add", R"(tool_result:{"sum":3,"note":"Σ ok"})",
                "provider_final", "tool_call:add", R"(tool_result:{"sum":7,"note":"Σ ok"})",
                "text:Sum ", "text:is 7", "provider_final", "final_response:Sum is 7"}));
  ASSERT_TRUE(result.final);
  // Usage is added up over the three turns: 10 + 20 + 30 input, 5 + 6 + 7 output and 2 + 0 + 1
  // cached tokens.
  EXPECT_EQ(result.final->usage.input_tokens, 60u);
  EXPECT_EQ(result.final->usage.output_tokens, 18u);
  EXPECT_EQ(result.final->usage.cached_input_tokens, 3u);
  ASSERT_TRUE(result.final->history);
  // Tool results go back as user messages, so each of the two tool turns adds an assistant and a
  // user message.
  EXPECT_EQ(
      roles(*result.final->history),
      (std::vector<std::string>{"user", "assistant", "user", "assistant", "user", "assistant"}));
  // A message is kept to the end of the conversation: its content holds no spare storage.
  for (std::size_t k : {1u, 3u}) {
    const auto& content = std::get<Message::Assistant>((*result.final->history)[k].value).content;
    EXPECT_EQ(content.rest().capacity(), content.rest().size()) << k;
  }
  EXPECT_EQ(f.add.runs->load(), 2);

  // Each turn's request: the preamble once at the head, then the conversation, tools in order.
  auto requests = f.script->requests();
  ASSERT_EQ(requests.size(), 3u);
  auto history = requests[2].chat_history;
  EXPECT_EQ(roles(std::move(history).into_vec()),
            (std::vector<std::string>{"system", "user", "assistant", "user", "assistant", "user"}));
  ASSERT_EQ(requests[0].tools.size(), 2u);
  EXPECT_EQ(requests[0].tools[0].name, "add");
  EXPECT_EQ(requests[0].tools[1].name, "block");
  EXPECT_EQ(requests[0].max_tokens, std::nullopt);
}

TEST(PromptLoop, TurnLimitAllowsLimitPlusTwoModelCalls) {
  for (std::size_t limit : {0u, 1u, 2u}) {
    auto f = make_agent(limit);
    // More calls are scripted than the limit allows, so the prompt ends by the limit and not by an
    // empty script.
    for (std::size_t i = 0; i < limit + 4; ++i) {
      f.script->push({tool_call("c" + std::to_string(i), "add", {{"a", 1}, {"b", 1}})});
    }
    auto result = run(StreamingPromptRequest::from_agent(f.agent, "loop"));
    // A limit of 0 still gives 2 calls, 1 gives 3 and 2 gives 4; the prompt then ends in the
    // error.
    EXPECT_EQ(f.script->calls_made(), limit + 2) << limit;
    EXPECT_EQ(result.error,
              "PromptError: MaxTurnError: (reached max turn limit: " + std::to_string(limit) + ")");
    EXPECT_EQ(result.items.back(), "error");
    EXPECT_FALSE(result.final);
  }
  // An agent without a turn limit starts its prompts with 0.
  auto f = make_agent(std::nullopt);
  EXPECT_EQ(StreamingPromptRequest::from_agent(f.agent, "x").turn_limit(), 0u);
}

// Answers Terminate at one named callback, or Skip at on_tool_call.
class ScriptedHook : public PromptHook {
 public:
  // `at` names the callback that answers Terminate; with `skip`, on_tool_call answers Skip
  // instead, and the flag has no effect at other names.
  explicit ScriptedHook(std::string at, bool skip = false) : at_(std::move(at)), skip_(skip) {}
  std::unique_ptr<PromptHook> clone() const override {
    return std::make_unique<ScriptedHook>(*this);
  }
  HookDecision on_turn_start(const Message&, const completion::MessageSpan&) override {
    return answer("turn_start");
  }
  HookDecision on_text_chunk(std::string_view, std::string_view) override {
    return answer("text_chunk");
  }
  HookDecision on_tool_call_chunk(std::string_view, std::string_view,
                                  const streaming::ToolCallDeltaPart&) override {
    return answer("tool_call_chunk");
  }
  ToolCallDecision on_tool_call(std::string_view, std::optional<std::string>, std::string_view,
                                std::string_view, std::stop_token) override {
    if (at_ == "tool_call" && skip_) return Skip{"not allowed"};
    if (at_ == "tool_call") return Terminate{"stop at tool_call"};
    return Continue{};
  }
  HookDecision on_tool_result(std::string_view, std::optional<std::string>, std::string_view,
                              std::string_view, std::string_view) override {
    return answer("tool_result");
  }
  HookDecision on_turn_response(const streaming::FinalResponse&) override {
    return answer("turn_response");
  }

 private:
  HookDecision answer(const std::string& where) {
    if (where == at_) return Terminate{"stop at " + where};
    return Continue{};
  }
  std::string at_;
  bool skip_;
};

TEST(PromptLoop, HookAnswersSteerThePrompt) {
  struct Case {
    std::string at;
    bool skip;
    std::vector<std::string> items;
    int tool_runs;
  };
  const std::string add_result = R"(tool_result:{"sum":2,"note":"Σ ok"})";
  // The rows show when each callback runs. turn_start comes before the model is called. text_chunk
  // comes before its text is handed on, so "Adding" is missing there and present from
  // tool_call_chunk on. on_tool_call follows the tool_call item and precedes the run;
  // on_tool_result follows the run but precedes the result item, hence one run and no result.
  // turn_response comes after the result and before the provider's final item.
  for (const auto& c : std::vector<Case>{
           {"turn_start", false, {"error"}, 0},
           {"text_chunk", false, {"error"}, 0},
           {"tool_call_chunk", false, {"text:Adding", "error"}, 0},
           {"tool_call", false, {"text:Adding", "tool_call:add", "error"}, 0},
           {"tool_result", false, {"text:Adding", "tool_call:add", "error"}, 1},
           {"turn_response", false, {"text:Adding", "tool_call:add", add_result, "error"}, 1},
           {"tool_call",
            true,
            {"text:Adding", "tool_call:add", "tool_result:not allowed", "provider_final",
             "text:Done", "provider_final", "final_response:Done"},
            0},
       }) {
    auto f = make_agent(200, std::make_unique<ScriptedHook>(c.at, c.skip));
    f.script->push({text("Adding"), tool_call_delta("c1", "i1", "add"),
                    tool_call("c1", "add", {{"a", 1}, {"b", 1}}), final_usage(1, 1)});
    // Reached in the Skip row alone, where "not allowed" stands in for the tool's result and the
    // prompt goes on.
    f.script->push({text("Done"), final_usage(1, 1)});
    auto result = run(StreamingPromptRequest::from_agent(f.agent, "add"));
    EXPECT_EQ(result.items, c.items) << c.at;
    EXPECT_EQ(f.add.runs->load(), c.tool_runs) << c.at;
    if (!c.skip) {
      EXPECT_EQ(result.error, "PromptError: PromptCancelled: stop at " + c.at) << c.at;
      EXPECT_EQ(f.script->calls_made(), c.at == "turn_start" ? 0u : 1u) << c.at;
    }
  }
}

// Records what each text callback was given.
class TextRecordingHook : public PromptHook {
 public:
  TextRecordingHook(bool reads, std::shared_ptr<std::vector<std::string>> seen)
      : reads_(reads), seen_(std::move(seen)) {}
  // The copy writes to the same vector, so the test sees what a clone recorded.
  std::unique_ptr<PromptHook> clone() const override {
    return std::make_unique<TextRecordingHook>(*this);
  }
  HookDecision on_text_chunk(std::string_view piece, std::string_view so_far) override {
    seen_->push_back(std::string(piece) + "|" + std::string(so_far));
    return Continue{};
  }
  bool reads_text_since_final() const override { return reads_; }

 private:
  bool reads_;
  std::shared_ptr<std::vector<std::string>> seen_;
};

TEST(PromptLoop, RunningTextIsKeptOnlyForAHookThatReadsIt) {
  for (bool reads : {true, false}) {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto f = make_agent(200, std::make_unique<TextRecordingHook>(reads, seen));
    // Text on both sides of a tool call: the turn's text is every piece, in order.
    f.script->push({text("Let "), tool_call("c1", "add", {{"a", 1}, {"b", 1}}), text("me see"),
                    final_usage(1, 1)});
    f.script->push({text("Two"), text(" it is"), final_usage(1, 1)});
    auto result = run(StreamingPromptRequest::from_agent(f.agent, "add").with_history({}));
    // The running text includes the current piece, spans the tool call within a turn ("me see"
    // after "Let " gives "Let me see") and starts anew with the next turn, where "Two" stands
    // alone. A hook that does not read it gets an empty view.
    const std::vector<std::string> expected =
        reads ? std::vector<std::string>{"Let |Let ", "me see|Let me see", "Two|Two",
                                         " it is|Two it is"}
              : std::vector<std::string>{"Let |", "me see|", "Two|", " it is|"};
    EXPECT_EQ(*seen, expected) << reads;
    ASSERT_TRUE(result.final) << reads;
    EXPECT_EQ(result.final->response, "Two it is");
    ASSERT_TRUE(result.final->history);
    const auto& history = *result.final->history;
    ASSERT_EQ(roles(history), (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
    const auto& tool_turn = std::get<Message::Assistant>(history[1].value).content;
    // The two text pieces are merged into one item placed first, although "me see" arrived after
    // the call: one text and one call make 2.
    ASSERT_EQ(tool_turn.len(), 2u);
    EXPECT_EQ(std::get<completion::Text>(tool_turn.first().value).text, "Let me see");
    // Kept to the end of the conversation: no storage beyond the items it holds.
    EXPECT_EQ(tool_turn.rest().capacity(), 1u);
    const auto& last = std::get<Message::Assistant>(history[3].value).content;
    EXPECT_EQ(std::get<completion::Text>(last.first().value).text, "Two it is");
    // The request after the tool turn carried that turn's text as well.
    auto requests = f.script->requests();
    ASSERT_EQ(requests.size(), 2u);
  }
}

TEST(PromptLoop, ToolFailuresBecomeResultsAndThePromptGoesOn) {
  auto f = make_agent();
  // Three kinds of failure in one turn: an unknown name, a tool that returns an error, and
  // arguments that cannot be read. The calls are handled in order, and a failure does not keep the
  // next from being tried.
  f.script->push({tool_call("c1", "nope", json::Value::object()),
                  tool_call("c2", "add", {{"a", 1}, {"b", 13}}),
                  tool_call("c3", "add", "not json")});
  f.script->push({text("Sorry"), final_usage(1, 1)});
  auto result = run(StreamingPromptRequest::from_agent(f.agent, "go"));
  // The prefixes show the layers a failure passes. ToolServerError adds "Toolset error: ",
  // ToolSetError adds "ToolCallError: ", and ToolError adds the kind of its cause, which gives
  // "ToolCallError: ToolCallError: boom" for the tool's own error and "ToolCallError: JsonError:
  // ..." for the arguments. An unknown name involves no ToolError, so it has one kind. The text
  // "not json" begins like null and departs from it at column 2.
  EXPECT_EQ(
      result.items,
      (std::vector<std::string>{
          "tool_call:nope", "tool_result:Toolset error: ToolNotFoundError: nope", "tool_call:add",
          "tool_result:Toolset error: ToolCallError: ToolCallError: boom", "tool_call:add",
          "tool_result:Toolset error: ToolCallError: JsonError: expected ident at line 1 "
          "column 2",
          "text:Sorry", "provider_final", "final_response:Sorry"}));
  EXPECT_FALSE(result.final->history);
}

TEST(PromptLoop, StoppingAtTheToolCallItemRunsNoTool) {
  auto f = make_agent();
  f.script->push({tool_call("c1", "add", {{"a", 1}, {"b", 1}}), final_usage(1, 1)});
  f.script->push({text("never"), final_usage(1, 1)});
  // The predicate stops at the first assistant element, which here is the tool call. The item is
  // handed to the consumer before the tool is started, so its answer can still prevent the run.
  auto result =
      run(StreamingPromptRequest::from_agent(f.agent, "go"), {}, [](const StreamElement& element) {
        return element &&
               std::holds_alternative<streaming::StreamedAssistantContent>(element->value);
      });
  EXPECT_EQ(result.outcome, SendOutcome::Stopped);
  EXPECT_EQ(result.items, (std::vector<std::string>{"tool_call:add"}));
  EXPECT_EQ(f.add.runs->load(), 0);
  EXPECT_EQ(f.script->calls_made(), 1u);
}

TEST(PromptLoop, StopTokenEndsThePromptDuringABlockingTool) {
  auto [model, script] = ScriptedModel::make();
  testing::Blocking blocking;
  // The copy of the tool inside the agent shares this gate, which lets the test see when the tool
  // is inside its call.
  auto gate = blocking.gate;
  Agent agent = AgentBuilder<>(std::move(model)).tool(blocking).build();
  script->push({tool_call("c1", "block", json::Value::object())});
  script->push({text("never"), final_usage(1, 1)});

  std::stop_source stop;
  // Waits until the tool is inside its call and then requests the stop, so the token is triggered
  // during the blocking wait and not before the tool starts.
  std::thread stopper([&] {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->inside == 1; });
    stop.request_stop();
  });
  auto result = run(StreamingPromptRequest::from_agent(agent, "wait"), stop.get_token());
  // The thread uses gate and stop by reference, so it has to end before they go out of scope.
  stopper.join();
  EXPECT_EQ(result.outcome, SendOutcome::Cancelled);
  EXPECT_EQ(result.items, (std::vector<std::string>{"tool_call:block"}));
  EXPECT_EQ(script->calls_made(), 1u);
}

// Requests the prompt's stop from inside on_tool_call, as an abandoning owner does while the
// hook waits, and still answers Continue.
class StoppingHook : public PromptHook {
 public:
  explicit StoppingHook(std::shared_ptr<std::stop_source> stop) : stop_(std::move(stop)) {}
  std::unique_ptr<PromptHook> clone() const override {
    return std::make_unique<StoppingHook>(*this);
  }
  ToolCallDecision on_tool_call(std::string_view, std::optional<std::string>, std::string_view,
                                std::string_view, std::stop_token) override {
    // The stop comes after the call was announced and before the tool would start; Continue by
    // itself would let it run.
    stop_->request_stop();
    return Continue{};
  }

 private:
  std::shared_ptr<std::stop_source> stop_;
};

TEST(PromptLoop, StopRequestedWhileTheHookDecidesRunsNoTool) {
  auto stop = std::make_shared<std::stop_source>();
  auto f = make_agent(200, std::make_unique<StoppingHook>(stop));
  f.script->push({tool_call("c1", "add", {{"a", 1}, {"b", 1}}), final_usage(1, 1)});
  f.script->push({text("never"), final_usage(1, 1)});
  // The token is looked at again after the hook's answer, so Continue does not start the tool, and
  // the outcome is Cancelled although neither consumer nor hook ended the prompt.
  auto result = run(StreamingPromptRequest::from_agent(f.agent, "go"), stop->get_token());
  EXPECT_EQ(result.outcome, SendOutcome::Cancelled);
  EXPECT_EQ(result.items, (std::vector<std::string>{"tool_call:add"}));
  EXPECT_EQ(f.add.runs->load(), 0);
  EXPECT_EQ(f.script->calls_made(), 1u);
}

TEST(PromptLoop, StopTokenEndsThePromptWhileTheModelStreamWaits) {
  auto f = make_agent();
  f.script->push(korvane::testing::ScriptedCall{{text("partial")}, std::nullopt, true});
  std::stop_source stop;
  auto result = run(StreamingPromptRequest::from_agent(f.agent, "wait"), stop.get_token(),
                    [&](const StreamElement&) {
                      // The consumer requests the stop while it takes the single text item but
                      // still answers Continue, so the end must come from the token: the outcome
                      // is Cancelled and not Stopped.
                      stop.request_stop();
                      return false;
                    });
  EXPECT_EQ(result.outcome, SendOutcome::Cancelled);
  EXPECT_EQ(result.items, (std::vector<std::string>{"text:partial"}));
}

TEST(PromptLoop, ProviderErrorEndsThePromptAfterTheItemsBeforeIt) {
  auto f = make_agent();
  f.script->push({text("a"), korvane::testing::provider_error("connection reset")});
  auto result = run(StreamingPromptRequest::from_agent(f.agent, "go"));
  EXPECT_EQ(result.items, (std::vector<std::string>{"text:a", "error"}));
  EXPECT_EQ(result.error, "CompletionError: ProviderError: connection reset");
}

// A turn whose provider fails before any of its answer's calls asks again with the same
// request, at any turn, as often and after the waits its policy gives, saying first that the
// text it handed over is dropped; a failure after a call, or one the policy refuses, ends the
// prompt.
TEST(PromptLoop, AFailureBeforeAnyOfTheAnswersCallsIsAskedAgainByThePolicy) {
  using korvane::testing::RawItem;
  using korvane::testing::ScriptedCall;
  auto answer = [](std::vector<RawItem> items) {
    ScriptedCall call;
    call.items = std::move(items);
    return call;
  };
  // A model call that fails without a stream, unlike failed, whose stream yields the error as its
  // first item.
  auto refused = [](std::string text) {
    ScriptedCall call;
    call.refuse = completion::CompletionError::provider(std::move(text));
    return call;
  };
  auto failed = [&](std::string text) {
    return answer({korvane::testing::provider_error(std::move(text))});
  };
  struct Case {
    std::string name;
    std::vector<ScriptedCall> third;  // the calls of the third turn, in order
    std::vector<std::string> items;   // the items of the third turn
    // Model calls of the whole prompt, the two earlier turns included: for "refused once" these 2,
    // the refused call and the repeated one make 4.
    std::size_t calls;
    std::vector<std::chrono::milliseconds> waits;
  };
  using std::chrono::milliseconds;
  // Whether a turn is asked again depends on what came before the failure: text already handed
  // over is followed by "dropped" and the retry, while a tool call rules the retry out. In "past
  // the policy's limit", 2 earlier calls and 3 attempts make 5, the waits are 10 and 20 ms, and
  // the fourth scripted answer is left untouched.
  const std::vector<Case> cases = {
      {"refused once",
       {refused("busy"), answer({text("done")})},
       {"text:done", "final_response:done"},
       4,
       {milliseconds(10)}},
      {"failing stream twice",
       {failed("busy"), failed("busy"), answer({text("done")})},
       {"text:done", "final_response:done"},
       5,
       {milliseconds(10), milliseconds(20)}},
      {"past the policy's limit",
       {failed("busy"), failed("busy"), failed("busy"), answer({text("never")})},
       {"error"},
       5,
       {milliseconds(10), milliseconds(20)}},
      {"a failure the policy refuses",
       {failed("denied"), answer({text("never")})},
       {"error"},
       3,
       {}},
      {"a failure after part of the answer's text",
       {answer({text("half"), korvane::testing::provider_error("busy")}), answer({text("done")})},
       {"text:half", "dropped", "text:done", "final_response:done"},
       4,
       {milliseconds(10)}},
      // Dropped again on the last attempt the policy allows, then the failure ends the prompt.
      {"part of the answer's text, failing past the policy's limit",
       {answer({text("a"), korvane::testing::provider_error("busy")}),
        answer({text("b"), korvane::testing::provider_error("busy")}),
        answer({text("c"), korvane::testing::provider_error("busy")}), answer({text("never")})},
       {"text:a", "dropped", "text:b", "dropped", "text:c", "error"},
       5,
       {milliseconds(10), milliseconds(20)}},
      // Fragments go to the hook alone: nothing of the answer reached the consumer yet.
      {"a failure after tool-call fragments",
       {answer({korvane::testing::tool_call_delta("c3", "i3", "add"),
                korvane::testing::provider_error("busy")}),
        answer({text("done")})},
       {"text:done", "final_response:done"},
       4,
       {milliseconds(10)}},
      // The tool ran: asking again would run it twice.
      {"a failure after a tool call",
       {answer({tool_call("c3", "add", {{"a", 5}, {"b", 6}}),
                korvane::testing::provider_error("busy")}),
        answer({text("never")})},
       {"tool_call:add", R"(tool_result:{"sum":11,"note":"Σ ok"})", "error"},
       3,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = make_agent();
    f.script->push({tool_call("c1", "add", {{"a", 1}, {"b", 2}})});
    f.script->push({tool_call("c2", "add", {{"a", 3}, {"b", 4}})});
    for (const auto& call : c.third) f.script->push(call);
    auto timer = std::make_shared<korvane::test_support::RecordingTimer>();
    std::vector<std::uint32_t> asked;
    // Allows two retries, and those for the error "busy" alone. The wait doubles with the retries
    // made: 10 << 0 is 10 ms and 10 << 1 is 20 ms; at retries_made 2 the answer is nullopt, which
    // lets the failure end the prompt.
    TurnRetry retry{[&](const completion::CompletionError& error,
                        std::uint32_t retries_made) -> std::optional<std::chrono::milliseconds> {
                      asked.push_back(retries_made);
                      if (error.to_string() != "ProviderError: busy" || retries_made >= 2) {
                        return std::nullopt;
                      }
                      return std::chrono::milliseconds(10 << retries_made);
                    },
                    timer};
    auto result =
        run(StreamingPromptRequest::from_agent(f.agent, "add").with_turn_retry(std::move(retry)));
    // Skips the first two turns, which yield a call and a result item each; their scripts have no
    // final_usage, so no provider item is among the four.
    std::vector<std::string> third(result.items.begin() + 4, result.items.end());
    EXPECT_EQ(third, c.items);
    EXPECT_EQ(f.script->calls_made(), c.calls);
    EXPECT_EQ(timer->waits, c.waits);
    // Each requested call ran once: the two earlier turns', and the third turn's if it came.
    const auto third_turn_runs =
        std::count_if(c.items.begin(), c.items.end(),
                      [](const auto& item) { return item.starts_with("tool_result:"); });
    EXPECT_EQ(f.add.runs->load(), 2 + third_turn_runs);
    // Every attempt of the turn sent the request of its first.
    const auto requests = f.script->requests();
    // requests[2] is the first attempt of the third turn, since two turns came before it; with 3
    // calls in total there is nothing to compare.
    for (std::size_t k = 3; k < requests.size(); ++k) {
      EXPECT_EQ(requests[k].chat_history, requests[2].chat_history);
    }
  }
}

TEST(PromptLoop, SpansCarryTheGenAiFields) {
  korvane::testing::TraceRecorder recorder;
  auto f = make_agent();
  f.script->push({text("Adding"), tool_call("c1", "add", {{"a", 1}, {"b", 1}}), final_usage(4, 2)});
  f.script->push({text("2"), final_usage(6, 1)});
  run(StreamingPromptRequest::from_agent(f.agent, "add 1 and 1"));

  auto invoke = recorder.spans_named("invoke_agent");
  ASSERT_EQ(invoke.size(), 1u);
  EXPECT_EQ(invoke[0].text("gen_ai.agent.name"), "Unnamed Agent");
  EXPECT_EQ(invoke[0].text("gen_ai.system_instructions"), "You add numbers.");
  EXPECT_EQ(invoke[0].text("gen_ai.prompt"), "add 1 and 1");
  // The completion is the last turn's text, while usage is summed over both turns: 4 + 6 input and
  // 2 + 1 output.
  EXPECT_EQ(invoke[0].text("gen_ai.completion"), "2");
  EXPECT_EQ(invoke[0].text("gen_ai.usage.input_tokens"), "10");
  EXPECT_EQ(invoke[0].text("gen_ai.usage.output_tokens"), "3");

  auto turns = recorder.spans_named("chat_streaming");
  ASSERT_EQ(turns.size(), 2u);
  // The model turns and the tool run both hang directly under the invoke_agent span, so a tool
  // span is a sibling of its turn, not a child.
  EXPECT_EQ(turns[0].parent_id, invoke[0].id);
  EXPECT_EQ(turns[0].target, "quorl::agent_chat");
  EXPECT_EQ(turns[0].text("gen_ai.operation.name"), "chat");
  // The recorded messages begin with the user's prompt, so the system preamble is not at their
  // head.
  EXPECT_TRUE(turns[1].text("gen_ai.input.messages")->starts_with(R"([{"role":"user")"));

  auto tools = recorder.spans_named("execute_tool");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].parent_id, invoke[0].id);
  EXPECT_EQ(tools[0].text("gen_ai.tool.name"), "add");
  EXPECT_EQ(tools[0].text("gen_ai.tool.call.arguments"), R"({"a":1,"b":1})");
  EXPECT_EQ(tools[0].text("gen_ai.tool.call.result"), R"({"sum":2,"note":"Σ ok"})");

  std::vector<std::string> messages;
  for (const auto& event : recorder.events()) {
    if (event.target == "quorl::agent::prompt_request::streaming")
      messages.push_back(event.message);
  }
  // Turns are counted from 1 and shown against the fixture's limit of 200.
  EXPECT_EQ(messages, (std::vector<std::string>{"Current conversation Turns: 1/200",
                                                "Current conversation Turns: 2/200",
                                                "Agent multi-turn stream finished"}));
}

}  // namespace
}  // namespace quorl::agent::prompt_request
