/*
 * Builds the JSON events of a scripted assistant answer and joins them into one server-sent event
 * body. Small builders each give one event object, `event` frames an object as text, and
 * `Turn::body` strings them together in protocol order with a running block index. Builders keep
 * no state, so a test can also call them directly to make streams that `Turn` would not produce.
 * The index passed to a start, its deltas and its stop must be the same, as that number alone ties
 * them together.
 */
#include "mock_messages.hpp"

namespace korvane::test_support::messages {

// `at` throws when "type" is missing, so a malformed event fails in the test itself. `dump`
// without an indent escapes line breaks inside strings, which keeps the JSON on a single data
// line; the blank line ends the event.
std::string event(const Json& data) {
  return "event: " + data.at("type").get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

Json message_start(std::uint64_t input_tokens, const std::string& id, const std::string& model) {
  return Json{{"type", "message_start"},
              {"message",
               {{"id", id},
                {"type", "message"},
                {"role", "assistant"},
                {"content", Json::array()},
                {"model", model},
                {"stop_reason", nullptr},
                {"stop_sequence", nullptr},
                {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}};
}

Json text_start(std::uint64_t index) {
  return Json{{"type", "content_block_start"},
              {"index", index},
              {"content_block", {{"type", "text"}, {"text", ""}}}};
}

Json tool_use_start(std::uint64_t index, const std::string& id, const std::string& name) {
  return Json{{"type", "content_block_start"},
              {"index", index},
              {"content_block",
               {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}}};
}

Json thinking_start(std::uint64_t index) {
  return Json{{"type", "content_block_start"},
              {"index", index},
              {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}};
}

namespace {
// The payload's member name differs by delta kind, so it comes in as `key`: `text_delta(0, "hi")`
// gives "delta":{"type":"text_delta","text":"hi"}.
Json delta(std::uint64_t index, const char* type, const char* key, const std::string& value) {
  return Json{
      {"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", type}, {key, value}}}};
}
}  // namespace

Json text_delta(std::uint64_t index, const std::string& text) {
  return delta(index, "text_delta", "text", text);
}
Json input_json_delta(std::uint64_t index, const std::string& partial_json) {
  return delta(index, "input_json_delta", "partial_json", partial_json);
}
Json thinking_delta(std::uint64_t index, const std::string& thinking) {
  return delta(index, "thinking_delta", "thinking", thinking);
}
Json signature_delta(std::uint64_t index, const std::string& signature) {
  return delta(index, "signature_delta", "signature", signature);
}

Json block_stop(std::uint64_t index) {
  return Json{{"type", "content_block_stop"}, {"index", index}};
}

Json message_delta(const std::string& stop_reason, std::uint64_t output_tokens) {
  return Json{{"type", "message_delta"},
              {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
              {"usage", {{"output_tokens", output_tokens}}}};
}

Json message_stop() { return Json{{"type", "message_stop"}}; }
Json ping() { return Json{{"type", "ping"}}; }

std::string Turn::body() const {
  std::string out = event(message_start(input_tokens));
  std::uint64_t index = 0;
  if (!thinking.empty()) {
    out += event(thinking_start(index)) + event(thinking_delta(index, thinking)) +
           event(signature_delta(index, "sig")) + event(block_stop(index));
    // The index moves on only when a block was written, so indexes stay contiguous from 0. With no
    // thinking, a text and one tool use, the text is block 0 and the tool use block 1.
    ++index;
  }
  if (!text.empty()) {
    out += event(text_start(index)) + event(text_delta(index, text)) + event(block_stop(index));
    ++index;
  }
  for (const auto& use : tool_uses) {
    // The input is serialised twice: `dump` makes it a string, which `event` then escapes inside
    // the delta. A client has to parse `partial_json` again to get the object.
    out += event(tool_use_start(index, use.id, use.name)) +
           event(input_json_delta(index, use.input.dump())) + event(block_stop(index));
    ++index;
  }
  // An explicit stop reason wins even when it does not fit the blocks, which lets a test script
  // cases such as a cut-off answer.
  const std::string reason = !stop_reason.empty() ? stop_reason
                             : tool_uses.empty()  ? "end_turn"
                                                  : "tool_use";
  out += event(message_delta(reason, output_tokens));
  out += event(message_stop());
  return out;
}

MockResponse Turn::response() const { return MockResponse::event_stream({body()}); }

MockResponse error(int status, const std::string& type, const std::string& message) {
  const Json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  return MockResponse::text(status, body.dump(), "application/json");
}

}  // namespace korvane::test_support::messages
