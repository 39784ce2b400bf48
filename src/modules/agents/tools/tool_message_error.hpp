#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::agents::tools {

template <std::size_t N>
struct ToolName {
  constexpr ToolName(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N];
};

// A tool's own failure: one message, displayed as "{tool} error: {message}".
template <ToolName Tool>
struct ToolMessageError {
  std::string message;
  std::string to_string() const { return std::string(Tool.view()) + " error: " + message; }
};

}  // namespace korvane::agents::tools
