// Reading the data text of Messages stream events.
#include "providers/anthropic/streaming/events.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace quorl::providers::anthropic::streaming {
namespace {

using E = StreamingEvent;

// Covers what the event reader accepts. Unknown event and delta types become Unknown values that
// carry the type name, so a stream with newer events can still be read.
TEST(AnthropicEvents, VariantsAndTheirFields) {
  // Reports a failed read together with its input and still returns an event. ASSERT_TRUE could
  // not stand here, because it returns without a value and this lambda has to return one.
  auto read = [](const char* text) {
    auto event = read_event(text);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful read.
    EXPECT_TRUE(event) << text << ": " << event.error().to_string();
    // The stand-by event lets the caller's comparison and the rest of the test run after a
    // failure.
    return event ? *event : E{E::Unknown{}};
  };
  EXPECT_EQ(read(R"({"type":"ping","extra":[1]})"), E{E::Ping{}});
  EXPECT_EQ(read(R"({"type":"message_stop"})"), E{E::MessageStop{}});
  // An error event has no variant of its own: it arrives as Unknown with the type "error", and its
  // message is not part of the result.
  EXPECT_EQ(read(R"({"type":"error","error":{"type":"overloaded_error","message":"x"}})"),
            E{E::Unknown{"error"}});
  // Type names are case-sensitive, so Ping is not the ping event.
  EXPECT_EQ(read(R"({"type":"Ping"})"), E{E::Unknown{"Ping"}});
  // The service documents that new delta types may come.
  EXPECT_EQ(read(R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta",)"
                 R"("citation":{"type":"char_location"}}})"),
            (E{E::ContentBlockDelta{0, ContentDelta{ContentDelta::Unknown{"citations_delta"}}}}));
  // The index takes the full unsigned 64-bit range, here 2^64 - 1. The type may follow other keys,
  // and white space around the object, line ends included, is accepted.
  EXPECT_EQ(read(" {\"index\":18446744073709551615,\"type\":\"content_block_stop\"}\r\n "),
            E{E::ContentBlockStop{18446744073709551615u}});
  // In the usage of a message delta the output count comes first. In the Usage of a message start,
  // further down, it comes last, after the input count.
  EXPECT_EQ(read(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":3}})"),
            (E{E::MessageDeltaEvent{{}, {3, std::nullopt, std::nullopt, std::nullopt}}}));
  // A null count is absent, but a count of 0 stays 0. The same holds in the delta: the null
  // stop_reason is absent while stop_sequence keeps its text.
  EXPECT_EQ(read(R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":"##"},)"
                 R"("usage":{"output_tokens":3,"input_tokens":null,"cache_read_input_tokens":0}})"),
            (E{E::MessageDeltaEvent{{std::nullopt, "##"}, {3, std::nullopt, std::nullopt, 0}}}));
  // Role and stop reason are kept as plain text and not checked against known names, so "x" and
  // "whatever" pass through. The inner "type":"message" has no place in the record.
  EXPECT_EQ(
      read(R"({"type":"message_start","message":{"id":"m","type":"message","role":"x",)"
           R"("content":[],"model":"c","stop_reason":"whatever","usage":)"
           R"({"input_tokens":5,"output_tokens":1,"cache_creation_input_tokens":null}}})"),
      (E{E::MessageStartEvent{MessageStart{
          "m", "x", {}, "c", "whatever", std::nullopt, Usage{5, std::nullopt, std::nullopt, 1}}}}));
  // Nothing of the answer needs a usage: one that is missing or does not read is read in part,
  // a count that does not read being absent, or 0 where the record requires it.
  const std::pair<const char*, E> usages[] = {
      {R"({"type":"message_delta","delta":{}})", E{E::MessageDeltaEvent{{}, {}}}},
      {R"({"type":"message_delta","delta":{},"usage":{}})", E{E::MessageDeltaEvent{{}, {}}}},
      {R"({"type":"message_delta","delta":{},"usage":{"output_tokens":null,"input_tokens":4}})",
       E{E::MessageDeltaEvent{{}, {0, 4, std::nullopt, std::nullopt}}}},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":"n/a"})",
       E{E::MessageDeltaEvent{{"end_turn", std::nullopt}, {}}}},
      {R"({"type":"message_start","message":{"id":"m","role":"r","content":[],"model":"c",)"
       R"("usage":{"output_tokens":2,"cache_read_input_tokens":-1}}})",
       E{E::MessageStartEvent{
           MessageStart{"m", "r", {}, "c", std::nullopt, std::nullopt, Usage{0, {}, {}, 2}}}}},
      {R"({"type":"message_start","message":{"id":"m","role":"r","content":[],"model":"c"}})",
       E{E::MessageStartEvent{MessageStart{"m", "r", {}, "c", std::nullopt, std::nullopt, {}}}}},
  };
  // One bad count does not discard its neighbours: with output_tokens 2 and
  // cache_read_input_tokens -1, the 2 is kept, the -1 becomes absent and the missing input count
  // becomes 0.
  for (const auto& [text, event] : usages) EXPECT_EQ(read(text), event) << text;
  // The partial JSON is a fragment, {"a, and is handed on as text without being parsed; it need
  // not be valid JSON by itself.
  EXPECT_EQ(read(R"({"delta":{"partial_json":"{\"a","type":"input_json_delta"},)"
                 R"("type":"content_block_delta","index":2})"),
            (E{E::ContentBlockDelta{2, ContentDelta{ContentDelta::InputJsonDelta{"{\"a"}}}}));
  // The opening block is read as an ordinary Content value, so a tool use starts with the empty
  // input object it was sent with.
  EXPECT_EQ(
      read(R"({"type":"content_block_start","index":0,"content_block":)"
           R"({"type":"tool_use","id":"t","name":"f","input":{}}})"),
      (E{E::ContentBlockStart{0, Content{Content::ToolUse{"t", "f", json::Value::object()}}}}));
}

// The tolerance shown for usage and unknown types ends here: a required field that is missing or
// has the wrong type fails the whole event.
TEST(AnthropicEvents, ReadFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum StreamingEvent "
       "at line 1 column 6"},
      {R"({"type":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"index":0})", "missing field `type` at line 1 column 11"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"content_block_stop"})", "missing field `index` at line 1 column 29"},
      {R"({"type":"content_block_stop","index":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"type":"content_block_stop","index":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 40"},
      {R"({"type":"content_block_stop","index":"1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 40"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
       "missing field `text` at line 1 column 69"},
      {R"({"type":"message_delta","usage":{}})", "missing field `delta` at line 1 column 35"},
      {R"({"type":"message_start","message":{"id":"m","role":"r","content":null,"model":"c",)"
       R"("usage":{"input_tokens":1,"output_tokens":1}}})",
       "invalid type: null, expected a sequence at line 1 column 69"},
      {R"({"type":"message_start","message":{"id":"m","role":"r","content":[{"type":"web"}],)"
       R"("model":"c","usage":{"input_tokens":1,"output_tokens":1}}})",
       "unknown variant `web`, expected one of `text`, `image`, `tool_use`, `tool_result`, "
       "`document`, `thinking`, `redacted_thinking` at line 1 column 79"},
  };
  for (const auto& [text, error] : cases) {
    auto event = read_event(text);
    // Must be fatal, since the next line reads the error, which exists only if reading failed.
    ASSERT_FALSE(event) << text;
    EXPECT_EQ(event.error().to_string(), error) << text;
  }
}

// The quick reading gives exactly the full reader's event where it reads one, and leaves every
// other shape to the full reader; read_event answers as the full reader does, errors included.
TEST(AnthropicEvents, DeltaEventsReadQuicklyAsTheFullReaderReadsThem) {
  // The flag says whether read_delta_event should return an event. False does not mean the input
  // is bad: a valid message_start is false as well.
  struct Case {
    std::string name;
    std::string data;
    bool quick;
  };
  // Twenty nested arrays as the value of an unused key. Skipping them is more than the quick
  // reader takes on, although it does skip shallow extras such as [1,{"a":null}].
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  const Case cases[] = {
      {"text delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
       true},
      {"escaped text",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta",)"
       R"("text":"a\"b\\c\nd\u00e9\ud83d\ude00 caf\u00e9 😀"}})",
       true},
      {"input JSON delta",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta",)"
       R"("partial_json":"{\"path\": \"a"}})",
       true},
      {"thinking delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
       true},
      {"signature delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQ="}})",
       true},
      {"keys in any order and extra keys",
       R"( {"delta":{"text":"x","partial_json":"y","type":"text_delta","z":[1,{"a":null}]},)"
       R"("index":3,"type":"content_block_delta","extra":true} )",
       true},
      {"block stop", R"({"type":"content_block_stop","index":0})", true},
      {"ping", R"({"type": "ping"})", true},
      {"message stop", R"({"type":"message_stop"})", true},
      {"stop with a delta beside it",
       R"({"type":"content_block_stop","index":4,"delta":{"type":"text_delta","text":"x"}})", true},
      {"message start", R"({"type":"message_start","message":{"id":"m"}})", false},
      {"message delta",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
       false},
      {"block start",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
       false},
      {"error event", R"({"type":"error","error":{"type":"overloaded_error","message":"x"}})",
       false},
      {"unknown delta type",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta"}})", false},
      {"delta without its text",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","thinking":"x"}})",
       false},
      {"delta without a type", R"({"type":"content_block_delta","index":0,"delta":{"text":"x"}})",
       false},
      {"no delta", R"({"type":"content_block_delta","index":0})", false},
      {"no index", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})",
       false},
      {"negative index", R"({"type":"content_block_stop","index":-1})", false},
      {"fractional index", R"({"type":"content_block_stop","index":1.0})", false},
      {"index beyond 15 digits", R"({"type":"content_block_stop","index":18446744073709551615})",
       false},
      {"number as text",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":1}})", false},
      {"null text",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}})",
       false},
      {"repeated type", R"({"type":"ping","type":"ping"})", false},
      {"repeated delta type",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","type":"x","text":""}})",
       false},
      {"no type", R"({"index":0})", false},
      {"number as type", R"({"type":1})", false},
      {"lone surrogate",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\udc00"}})",
       false},
      {"invalid UTF-8",
       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
       "\"text\":\"\xFF\"}}",
       false},
      {"escaped key", R"({"typ\u0065":"ping"})", false},
      {"deep value", R"({"type":"ping","x":)" + deep + "}", false},
      {"trailing text", R"({"type":"ping"} x)", false},
      {"cut short", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta")",
       false},
      {"empty", "", false},
  };
  // Each input is read three ways: by the quick reader alone, by the full reader from a parsed
  // document, and by read_event on the text.
  for (const auto& c : cases) {
    const auto quick = read_delta_event(c.data);
    EXPECT_EQ(quick.has_value(), c.quick) << c.name;
    auto document = json::Document::parse(c.data);
    // A parse failure is turned into the same result type as a read failure, so both kinds of
    // error can be compared with what read_event reports.
    const json::Result<E> full =
        document ? read_event(document->root()) : tl::unexpected(std::move(document.error()));
    // Only a quick success puts a demand on the full reader: it must succeed too and give an equal
    // event. When the quick reader declines, the full reader may do either.
    if (quick) {
      ASSERT_TRUE(full.has_value()) << c.name << ": " << full.error().to_string();
      EXPECT_EQ(*quick, *full) << c.name;
    }
    const auto read = read_event(c.data);
    // Once both are known to agree on success or failure, the branches below may use the value or
    // the error of either one.
    ASSERT_EQ(read.has_value(), full.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(*read, *full) << c.name;
    } else {
      // Comparing the text also compares line and column, so a declined quick attempt must leave
      // no trace in the reported position.
      EXPECT_EQ(read.error().to_string(), full.error().to_string()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorl::providers::anthropic::streaming
