/*
 * Builds scripted model turns by nesting small builders: a delta goes into a chunk, a chunk into
 * an event, and the events into one mock response. Both turn builders close with an empty-delta
 * chunk carrying the finish reason and usage, then the `[DONE]` event, so a client has all the
 * content before it learns why the turn ended.
 */
#include "chat_stream_script.hpp"

namespace korvane::test_support {

using Json = nlohmann::ordered_json;

// Without an indent, dump() escapes newlines inside strings, so the payload stays on one data
// line.
std::string sse_data(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

Json chat_chunk(Json delta, Json finish_reason) {
  return Json{{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"choices", Json::array({Json{{"index", 0},
                                            {"delta", std::move(delta)},
                                            {"finish_reason", std::move(finish_reason)}}})}};
}

Json usage_chunk(Json finish_reason) {
  Json c = chat_chunk(Json::object(), std::move(finish_reason));
  c["usage"] = Json{{"prompt_tokens", 100}, {"completion_tokens", 10}, {"total_tokens", 110}};
  return c;
}

MockResponse text_turn(const std::vector<std::string>& pieces) {
  std::vector<std::string> events;
  for (const auto& p : pieces) events.push_back(sse_data(chat_chunk(Json{{"content", p}})));
  events.push_back(sse_data(usage_chunk("stop")));
  events.push_back("data: [DONE]\n\n");
  return MockResponse::event_stream(events);
}

MockResponse tool_turn(const std::string& id, const std::string& name, const Json& arguments) {
  // `arguments` is sent as a string of JSON text, not as a nested object.
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  return MockResponse::event_stream(
      {sse_data(chat_chunk(Json{{"role", "assistant"}, {"tool_calls", Json::array({call})}})),
       sse_data(usage_chunk("tool_calls")), "data: [DONE]\n\n"});
}

}  // namespace korvane::test_support
