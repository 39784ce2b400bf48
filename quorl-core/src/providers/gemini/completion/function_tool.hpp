// The one generate-content tool that carries a function declaration for every tool definition
// of a request.
#pragma once

#include <tl/expected.hpp>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/request.hpp"
#include "providers/gemini/completion/gemini_api_types/schema.hpp"

namespace quorl::providers::gemini::completion {

// Tool::try_from: declarations in the definitions' order and no code execution. Parameters equal
// to {"type": "object", "properties": {}} (in any key order) give no parameters; others are
// converted, and the first that cannot be fails the whole tool with ProviderError "Tool '{}'
// could not be converted to a schema: {}", the cause in its debug form.
tl::expected<gemini_api_types::Tool, quorl::completion::CompletionError> tool_try_from(
    std::vector<quorl::completion::ToolDefinition> definitions);

}  // namespace quorl::providers::gemini::completion
