/*
 * Pins down the chat events as a listener receives them: the event names, the exact JSON text of
 * each payload, and the way streamed text pieces turn into events. Payloads are first built
 * directly and compared as text, then produced through `emit_stream_text_piece` and read back from
 * a recorder attached to an app. Since whole strings are compared, the order of members and the
 * presence of nulls count as much as the values.
 */
#include "modules/agents/chat/events.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"

namespace korvane::agents::chat {
namespace {

using nlohmann::ordered_json;

TEST(ChatEvents, PayloadsAsExactJsonText) {
  // ordered_json keeps "path" before "offset"; a sorting JSON type would swap them and change the
  // expected text.
  const ordered_json args = ordered_json::parse(R"({"path":"src/a.rs","offset":3})");
  struct Case {
    std::string_view name;
    ordered_json payload;
    const char* expected;
  };
  // An absent optional is written as null, not left out. For a tool call delta the kind also picks
  // the member that holds the text, "name" or "delta". A delta is an unfinished fragment such as
  // {"pa, so it travels as an escaped string, while the complete call carries its arguments as a
  // nested object.
  const Case cases[] = {
      {TextDeltaEvent::kName, TextDeltaEvent{"s1", "hi"}.to_json(),
       R"({"session_id":"s1","text":"hi"})"},
      {ReasoningDeltaEvent::kName, ReasoningDeltaEvent{"s1", std::nullopt, "t"}.to_json(),
       R"({"session_id":"s1","id":null,"text":"t"})"},
      {ReasoningDeltaEvent::kName, ReasoningDeltaEvent{"s1", "think", "t"}.to_json(),
       R"({"session_id":"s1","id":"think","text":"t"})"},
      {ReasoningEvent::kName,
       ReasoningEvent{"s1", "r", "why", "sig", ReasoningFormat::Text}.to_json(),
       R"({"session_id":"s1","id":"r","text":"why","signature":"sig","format":"text"})"},
      {ReasoningEvent::kName,
       ReasoningEvent{"s1", std::nullopt, std::nullopt, std::nullopt, ReasoningFormat::Encrypted}
           .to_json(),
       R"({"session_id":"s1","id":null,"text":null,"signature":null,"format":"encrypted"})"},
      {ReasoningEvent::kName,
       ReasoningEvent{"s1", std::nullopt, std::nullopt, std::nullopt, ReasoningFormat::Redacted}
           .to_json(),
       R"({"session_id":"s1","id":null,"text":null,"signature":null,"format":"redacted"})"},
      {ToolCallDeltaEvent::kName,
       ToolCallDeltaEvent{"s1", "c1", ToolCallDeltaEvent::Kind::Name, "read_file"}.to_json(),
       R"({"session_id":"s1","internal_call_id":"c1","kind":"name","name":"read_file"})"},
      {ToolCallDeltaEvent::kName,
       ToolCallDeltaEvent{"s1", "c1", ToolCallDeltaEvent::Kind::Delta, "{\"pa"}.to_json(),
       R"({"session_id":"s1","internal_call_id":"c1","kind":"delta","delta":"{\"pa"})"},
      {ToolCallEvent::kName, ToolCallEvent{"s1", "c1", std::nullopt, "read_file", args}.to_json(),
       R"({"session_id":"s1","internal_call_id":"c1","provider_call_id":null,"name":"read_file","arguments":{"path":"src/a.rs","offset":3}})"},
      {ToolCallEvent::kName, ToolCallEvent{"s1", "c1", "call_9", "read_file", args}.to_json(),
       R"({"session_id":"s1","internal_call_id":"c1","provider_call_id":"call_9","name":"read_file","arguments":{"path":"src/a.rs","offset":3}})"},
      {ErrorEvent::kName, ErrorEvent{"s1", "boom"}.to_json(),
       R"({"session_id":"s1","message":"boom"})"},
      {DoneEvent::kName, DoneEvent{"s1"}.to_json(), R"({"session_id":"s1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.payload.dump(), c.expected) << c.name;
  }
}

// The names are spelled out here because the payload test uses kName only to label failures and
// would not notice a rename.
TEST(ChatEvents, EventNames) {
  EXPECT_EQ(TextDeltaEvent::kName, "chat-text-delta");
  EXPECT_EQ(ReasoningDeltaEvent::kName, "chat-reasoning-delta");
  EXPECT_EQ(ReasoningEvent::kName, "chat-reasoning");
  EXPECT_EQ(ToolCallDeltaEvent::kName, "chat-tool-call-delta");
  EXPECT_EQ(ToolCallEvent::kName, "chat-tool-call");
  EXPECT_EQ(ErrorEvent::kName, "chat-error");
  EXPECT_EQ(DoneEvent::kName, "chat-cancelled");
}

TEST(ChatEvents, StreamTextPiecesBecomeDeltaEvents) {
  app::App shell;
  // Attached before the first emit, so that all three events are captured.
  auto recorder = shell.handle().attach_recorder();
  // make_reasoning takes the text first and the id second, the reverse of the payload's order:
  // ("b", "think") becomes id "think" and text "b".
  ASSERT_TRUE(emit_stream_text_piece(shell.handle(), "s", StreamTextPiece::make_text("a")));
  ASSERT_TRUE(
      emit_stream_text_piece(shell.handle(), "s", StreamTextPiece::make_reasoning("b", "think")));
  ASSERT_TRUE(emit_stream_text_piece(shell.handle(), "s",
                                     StreamTextPiece::make_reasoning("c", std::nullopt)));
  auto events = recorder->events();
  // Fatal on a mismatch, because the checks below index up to the third event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "chat-text-delta");
  EXPECT_EQ(events[0].payload.dump(), R"({"session_id":"s","text":"a"})");
  EXPECT_EQ(events[1].name, "chat-reasoning-delta");
  EXPECT_EQ(events[1].payload.dump(), R"({"session_id":"s","id":"think","text":"b"})");
  EXPECT_EQ(events[2].payload.dump(), R"({"session_id":"s","id":null,"text":"c"})");
}

}  // namespace
}  // namespace korvane::agents::chat
