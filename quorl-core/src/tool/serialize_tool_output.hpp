#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "json/json_utils.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace quorl::tool {

// What a tool may answer: a text, or any value json::Writer can write.
template <typename Output>
concept TextOutput = std::same_as<Output, std::string> || std::same_as<Output, std::string_view>;

template <typename Output>
concept ToolOutput = TextOutput<Output> || requires(const Output& output) {
  json::Writer<Output>::write(output);
};

// Turns a tool's output into the text the model receives: a text unchanged, a JSON string's own
// text (no quotes, no escapes), anything else as compact JSON with keys in the value's order and
// non-ASCII written as UTF-8. Writing cannot fail here: the writers build the tree without
// throwing and the dump replaces invalid UTF-8.
template <ToolOutput Output>
std::string serialize_tool_output(const Output& output) {
  if constexpr (TextOutput<Output>) {
    return std::string(std::string_view(output));
  } else {
    return json::value_to_json_string(json::to_value(output));
  }
}

}  // namespace quorl::tool
