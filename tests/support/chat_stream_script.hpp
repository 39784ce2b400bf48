#pragma once

// Chat-completions event streams for the mock provider: whole model turns as the provider would
// stream them, for tests that drive a real client over loopback.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mock_provider.hpp"

namespace korvane::test_support {

// One "data: ...\n\n" event carrying `chunk`.
std::string sse_data(const nlohmann::ordered_json& chunk);

// A chat.completion.chunk with one choice holding `delta`.
nlohmann::ordered_json chat_chunk(nlohmann::ordered_json delta,
                                  nlohmann::ordered_json finish_reason = nullptr);

// The last chunk of a turn: the finish reason and a usage of 100 prompt and 10 completion tokens.
nlohmann::ordered_json usage_chunk(nlohmann::ordered_json finish_reason);

// A turn that answers with text, in the given pieces.
MockResponse text_turn(const std::vector<std::string>& pieces);

// A turn that asks for one tool call.
MockResponse tool_turn(const std::string& id, const std::string& name,
                       const nlohmann::ordered_json& arguments);

}  // namespace korvane::test_support
