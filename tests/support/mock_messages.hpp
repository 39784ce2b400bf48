// The Messages wire protocol for the loopback mock provider: event texts framed as the service
// frames them ("event: TYPE\ndata: JSON\n\n"), whole scripted turns, and the service's error
// responses. Pair these with MockProviderServer (mock_provider.hpp).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mock_provider.hpp"

namespace korvane::test_support::messages {

using Json = nlohmann::ordered_json;

// One event: its "type" as the event name, the object compact as the data line.
std::string event(const Json& data);

Json message_start(std::uint64_t input_tokens, const std::string& id = "msg_01",
                   const std::string& model = "claude-test");
Json text_start(std::uint64_t index);
Json tool_use_start(std::uint64_t index, const std::string& id, const std::string& name);
Json thinking_start(std::uint64_t index);
Json text_delta(std::uint64_t index, const std::string& text);
Json input_json_delta(std::uint64_t index, const std::string& partial_json);
Json thinking_delta(std::uint64_t index, const std::string& thinking);
Json signature_delta(std::uint64_t index, const std::string& signature);
Json block_stop(std::uint64_t index);
Json message_delta(const std::string& stop_reason, std::uint64_t output_tokens);
Json message_stop();
Json ping();

// A whole answer as one body text, in order: message_start, the blocks, message_delta with
// the stop reason (by default "end_turn", or "tool_use" when a tool is called) and message_stop.
struct Turn {
  std::string thinking{};  // a thinking block first, when not empty (signature "sig")
  std::string text{};      // then a text block, when not empty
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;
  };
  std::vector<ToolUse> tool_uses{};  // then one tool_use block each, input in one piece
  std::string stop_reason{};         // empty: the default above
  std::uint64_t input_tokens = 100;
  std::uint64_t output_tokens = 10;

  std::string body() const;
  // The body served as one event stream.
  MockResponse response() const;
};

// A status response with the service's error body
// {"type":"error","error":{"type":TYPE,"message":MESSAGE}}.
MockResponse error(int status, const std::string& type, const std::string& message);

}  // namespace korvane::test_support::messages
