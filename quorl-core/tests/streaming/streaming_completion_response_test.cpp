/*
 * Replays fixed lists of raw items through StreamingCompletionResponse and compares two results:
 * the items next passes on, and the choice, id and final response held once next has run dry.
 * ReplayStream plays the provider, tag shortens a yielded item to a string, and completion::debug
 * renders the assembled choice, so a case is plain data. Other tests cover a stop requested before
 * the first pull, the internal ids of tool calls, and the way from the request builder through a
 * model to the stream.
 */
#include "streaming/streaming_completion_response.hpp"

#include <gtest/gtest.h>

#include <set>

#include "completion/completion_model.hpp"

namespace quorl::streaming {
namespace {

using completion::CompletionError;
using R = RawStreamingChoice;

struct Usage : completion::GetTokenUsage {
  explicit Usage(std::uint64_t total) : total(total) {}
  std::optional<completion::TokenUsage> token_usage() const override {
    // Only the third field carries the number; the tests read it back as total_tokens.
    return completion::TokenUsage{0, 0, total, 0, 0};
  }
  std::uint64_t total;
};

// Replays raw items as a provider stream would yield them. When `stop_at` is reached it
// requests stop on `source` and returns the error a transport gives when cut off.
class ReplayStream : public RawStream {
 public:
  ReplayStream(std::vector<RawItem> items, std::optional<std::size_t> stop_at,
               std::stop_source* source)
      : items_(std::move(items)), stop_at_(stop_at), source_(source) {}
  std::optional<RawItem> next(std::stop_token) override {
    // Tested before the end of the list, so a stop_at equal to the number of items still cuts the
    // stream off. next_ does not advance here, so a further pull would give the error again.
    if (stop_at_ && next_ == *stop_at_) {
      // The only use of source_, which may therefore be null when stop_at is empty, as in
      // ReplayModel.
      source_->request_stop();
      return RawItem(tl::unexpected(CompletionError::provider("Http client error: cancelled")));
    }
    if (next_ == items_.size()) return std::nullopt;
    return items_[next_++];
  }

 private:
  std::vector<RawItem> items_;
  std::size_t next_ = 0;
  std::optional<std::size_t> stop_at_;
  std::stop_source* source_;
};

RawItem text(const char* t) { return R{R::Text{t}}; }
RawItem reasoning_delta(const char* t, std::optional<std::string> id = std::nullopt) {
  return R{R::ReasoningDelta{std::move(id), t}};
}
RawItem final_of(std::uint64_t total) {
  return R{R::FinalResponse{std::make_shared<Usage>(total)}};
}
RawItem message_id(const char* id) { return R{R::MessageId{id}}; }
RawItem error(std::string message) {
  return RawItem(tl::unexpected(CompletionError::provider(std::move(message))));
}
RawItem tool_call(const char* id, const char* name) {
  R::ToolCall call{RawStreamingToolCall::new_(id, name, completion::Value::parse(R"({"p":1})"))};
  // Set so that the tag shows "k"; a call without a call_id would show "-".
  call.call.call_id = "k";
  return R{std::move(call)};
}
RawItem tool_delta(const char* id) {
  return R{R::ToolCallDelta{id, "internal", ToolCallDeltaPart{ToolCallDeltaPart::Name{"ls"}}}};
}

// One short tag per yielded item.
std::string tag(const StreamItem& item) {
  // Errors are handled first because the value below may only be reached when the item holds one.
  if (!item) return "error:" + item.error().to_string();
  const auto& v = item->value;
  if (auto* t = std::get_if<StreamedAssistantContent::Text>(&v)) return "text:" + t->text;
  if (auto* c = std::get_if<StreamedAssistantContent::ToolCall>(&v)) {
    // The internal id is new for each call, so only its length goes into the tag. A call A to ls
    // with call_id k gives "call:A:ls:k:21".
    return "call:" + c->tool_call.id + ":" + c->tool_call.function.name + ":" +
           c->tool_call.call_id.value_or("-") + ":" + std::to_string(c->internal_call_id.size());
  }
  if (auto* d = std::get_if<StreamedAssistantContent::ToolCallDelta>(&v)) return "delta:" + d->id;
  if (auto* r = std::get_if<StreamedAssistantContent::Reasoning>(&v)) {
    return "reasoning:" + completion::debug(r->reasoning);
  }
  if (auto* r = std::get_if<StreamedAssistantContent::ReasoningDelta>(&v)) {
    return "rdelta:" + r->reasoning;
  }
  // The last kind left: std::get throws if the item holds any other.
  auto& f = std::get<StreamedAssistantContent::Final>(v);
  return "final:" + std::to_string(f.response->token_usage()->total_tokens);
}

struct Case {
  const char* name;
  std::vector<RawItem> raw;
  std::vector<std::string> yielded;
  std::string choice;  // debug rendering of choice()
  std::optional<std::string> id = std::nullopt;
  std::optional<std::uint64_t> final_total = std::nullopt;
  // Index of the pull that requests the stop; with 2, items 0 and 1 are delivered first.
  std::optional<std::size_t> stop_at = std::nullopt;
};

// Neighbouring text pieces join into one part of the choice, and so do neighbouring reasoning
// deltas, while a part of another kind between them starts a new one. Items passed on and parts
// assembled are checked separately because some raw items show up in only one of them.
TEST(StreamingCompletionResponse, AssemblesWhatItPassesOn) {
  const std::string call_part =
      R"(ToolCall(ToolCall { id: "A", call_id: Some("k"), function: ToolFunction { name: "ls", )"
      R"(arguments: {"p":1} }, signature: None, additional_params: None }))";
  std::vector<Case> cases;
  cases.push_back({"text joining",
                   {text("Hel"), text("lo")},
                   {"text:Hel", "text:lo"},
                   R"(OneOrMany { first: Text(Text { text: "Hello" }), rest: [] })"});
  cases.push_back(
      {"reasoning splits text",
       {text("a"), reasoning_delta("r1"), text("b")},
       {"text:a", "rdelta:r1", "text:b"},
       R"(OneOrMany { first: Text(Text { text: "a" }), rest: [Reasoning(Reasoning { id: None, )"
       R"(content: [Text { text: "r1", signature: None }] }), Text(Text { text: "b" })] })"});
  // The joined block keeps the id it began with, here none, so the later "r9" is dropped.
  cases.push_back({"reasoning joining keeps the first id",
                   {reasoning_delta("x"), reasoning_delta("y", "r9")},
                   {"rdelta:x", "rdelta:y"},
                   R"(OneOrMany { first: Reasoning(Reasoning { id: None, content: [Text { )"
                   R"(text: "xy", signature: None }] }), rest: [] })"});
  // Whole blocks stay separate parts, and the delta after them opens a block of its own without an
  // id instead of extending the encrypted one.
  cases.push_back(
      {"whole reasoning blocks of every kind, then a delta",
       {R{R::Reasoning::text("r1", "whole", "sig")},
        R{R::Reasoning{std::nullopt, {completion::ReasoningContent::Redacted{"opaque"}}}},
        R{R::Reasoning{"e", {completion::ReasoningContent::Encrypted{"enc"}}}},
        reasoning_delta("more")},
       {R"(reasoning:Reasoning { id: Some("r1"), content: [Text { text: "whole", signature: Some("sig") }] })",
        R"(reasoning:Reasoning { id: None, content: [Redacted { data: "opaque" }] })",
        R"(reasoning:Reasoning { id: Some("e"), content: [Encrypted("enc")] })", "rdelta:more"},
       R"(OneOrMany { first: Reasoning(Reasoning { id: Some("r1"), content: [Text { text: "whole", )"
       R"(signature: Some("sig") }] }), rest: [Reasoning(Reasoning { id: None, content: )"
       R"([Redacted { data: "opaque" }] }), Reasoning(Reasoning { id: Some("e"), content: )"
       R"([Encrypted("enc")] }), Reasoning(Reasoning { id: None, content: [Text { text: )"
       R"("more", signature: None }] })] })"});
  // The choice carries the call's id and call_id but not the internal id, which is seen only in
  // the yielded item.
  cases.push_back({"tool call between texts",
                   {text("a"), tool_call("A", "ls"), text("done")},
                   {"text:a", "call:A:ls:k:21", "text:done"},
                   R"(OneOrMany { first: Text(Text { text: "a" }), rest: [)" + call_part +
                       R"(, Text(Text { text: "done" })] })"});
  // Deltas are passed on but add nothing to the choice, which then falls back to a single empty
  // text because it needs a first element.
  cases.push_back({"deltas only",
                   {tool_delta("A"), tool_delta("A")},
                   {"delta:A", "delta:A"},
                   R"(OneOrMany { first: Text(Text { text: "" }), rest: [] })"});
  cases.push_back(
      {"empty stream", {}, {}, R"(OneOrMany { first: Text(Text { text: "" }), rest: [] })"});
  // The second final is neither yielded nor stored, so the total stays 7.
  cases.push_back({"two finals keep the first",
                   {text("t"), final_of(7), final_of(9)},
                   {"text:t", "final:7"},
                   R"(OneOrMany { first: Text(Text { text: "t" }), rest: [] })",
                   std::nullopt,
                   7});
  // Message ids never reach the caller as items; they only set id(), each replacing the one
  // before.
  cases.push_back({"two message ids keep the last",
                   {message_id("m1"), text("t"), message_id("m2")},
                   {"text:t"},
                   R"(OneOrMany { first: Text(Text { text: "t" }), rest: [] })",
                   "m2"});
  // An error neither ends the stream nor splits the text: "a" and "b" still join to "ab".
  cases.push_back({"an error between texts is passed on",
                   {text("a"), error("boom"), text("b")},
                   {"text:a", "error:ProviderError: boom", "text:b"},
                   R"(OneOrMany { first: Text(Text { text: "ab" }), rest: [] })"});
  // The wording of an error does not make it a cancellation; no stop was requested here, so it is
  // passed on.
  cases.push_back({"an error mentioning aborted is still an error",
                   {text("a"), error("request aborted by server"), text("b")},
                   {"text:a", "error:ProviderError: request aborted by server", "text:b"},
                   R"(OneOrMany { first: Text(Text { text: "ab" }), rest: [] })"});
  // The third pull requests the stop and returns a transport error. As the stop is the caller's
  // own, next reports the end instead of that error, and "b" is never delivered.
  cases.push_back({"our cancellation ends quietly with what was assembled",
                   {text("a"), final_of(3), text("b")},
                   {"text:a", "final:3"},
                   R"(OneOrMany { first: Text(Text { text: "a" }), rest: [] })",
                   std::nullopt,
                   3,
                   2});

  for (auto& c : cases) {
    std::stop_source source;
    auto response = StreamingCompletionResponse::stream(
        std::make_unique<ReplayStream>(c.raw, c.stop_at, &source));
    std::vector<std::string> yielded;
    while (auto item = response.next(source.get_token())) yielded.push_back(tag(*item));
    EXPECT_EQ(yielded, c.yielded) << c.name;
    EXPECT_EQ(completion::debug(response.choice()), c.choice) << c.name;
    EXPECT_EQ(response.id(), c.id) << c.name;
    // Has to end the test on a mismatch, since the optional is dereferenced below.
    ASSERT_EQ(response.response().has_value(), c.final_total.has_value()) << c.name;
    if (c.final_total) {
      EXPECT_EQ((*response.response())->token_usage()->total_tokens, *c.final_total) << c.name;
    }
  }
}

TEST(StreamingCompletionResponse, AStopRequestedBeforehandPullsNothing) {
  std::stop_source source;
  source.request_stop();
  auto response = StreamingCompletionResponse::stream(
      std::make_unique<ReplayStream>(std::vector<RawItem>{text("a")}, std::nullopt, &source));
  EXPECT_FALSE(response.next(source.get_token()).has_value());
  // Had the waiting "a" been assembled, it would stand here in place of the empty text.
  EXPECT_EQ(completion::debug(response.choice()),
            R"(OneOrMany { first: Text(Text { text: "" }), rest: [] })");
}

TEST(RawStreamingToolCall, FreshInternalIds) {
  const std::string alphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto a = RawStreamingToolCall::empty();
  auto b = RawStreamingToolCall::empty();
  // An empty call starts with null arguments, not an empty object, and the conversion below keeps
  // them null.
  EXPECT_TRUE(a.arguments.is_null());
  EXPECT_NE(a.internal_call_id, b.internal_call_id);
  std::set<std::string> ids;
  // With 21 characters from an alphabet of 64 there are 2^126 possible ids, so a repeat among 200
  // would point to a broken generator.
  for (int i = 0; i < 200; ++i) {
    std::string id = new_internal_call_id();
    ASSERT_EQ(id.size(), 21u);
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  auto call = std::move(a).with_signature("s");
  // Converts a temporary copy, leaving call itself as it was.
  completion::ToolCall converted = RawStreamingToolCall(call).into_tool_call();
  EXPECT_EQ(converted.signature, "s");
  EXPECT_TRUE(converted.function.arguments.is_null());
}

// A model that answers every request with a replay of fixed raw items and keeps the request.
class ReplayModel : public completion::CompletionModel {
 public:
  explicit ReplayModel(std::vector<RawItem> items) : items_(std::move(items)) {}
  tl::expected<StreamingCompletionResponse, CompletionError> stream(
      completion::CompletionRequest request) const override {
    received_ = std::move(request);
    return StreamingCompletionResponse::stream(
        std::make_unique<ReplayStream>(items_, std::nullopt, nullptr));
  }
  // Mutable because stream is const yet has to keep the request for the test to inspect.
  mutable std::optional<completion::CompletionRequest> received_;

 private:
  std::vector<RawItem> items_;
};

TEST(CompletionRequestBuilder, StreamHandsTheBuiltRequestToTheModel) {
  auto model = std::make_shared<ReplayModel>(std::vector<RawItem>{text("hi")});
  auto response = completion::completion_request(model, completion::Message::user("q"))
                      .preamble("P")
                      .max_tokens(5)
                      .stream();
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(model->received_.has_value());
  // The preamble counts as a message of its own: "P" and "q" make 2.
  EXPECT_EQ(model->received_->chat_history.len(), 2u);
  EXPECT_EQ(model->received_->max_tokens, 5u);
  auto item = response->next();
  // Two layers are checked: the stream had an item, and that item is not an error.
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(tag(*item), "text:hi");
}

}  // namespace
}  // namespace quorl::streaming
