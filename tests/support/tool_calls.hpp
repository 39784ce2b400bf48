// Calling a type-erased tool the way the prompt loop does: arguments as JSON text.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tool/tool.hpp"

namespace korvane::test_support {

// The result text, or the error's display text.
inline std::string call_text(const quorl::tool::ToolDyn& tool, const std::string& arguments) {
  auto result = tool.call(arguments, {});
  return result ? *result : result.error().to_string();
}

// The parsed result of a call that must succeed; null (and a failed expectation) otherwise.
inline nlohmann::ordered_json call_ok(const quorl::tool::ToolDyn& tool,
                                      const nlohmann::ordered_json& arguments) {
  auto result = tool.call(arguments.dump(), {});
  EXPECT_TRUE(result) << tool.name() << " " << arguments.dump() << ": "
                      << (result ? "" : result.error().to_string());
  return result ? nlohmann::ordered_json::parse(*result) : nlohmann::ordered_json();
}

}  // namespace korvane::test_support
