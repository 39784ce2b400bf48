#pragma once

#include <string_view>

namespace korvane::agents::tools {

// Whether a call of tool `tool_name` with `arguments` (JSON text) needs the user's approval in
// safe mode. Never fails: arguments that do not parse count as an empty command.
bool needs_approval_safe_mode(std::string_view tool_name, std::string_view arguments);

}  // namespace korvane::agents::tools
