#pragma once

// What the three notes tools share: their error and the functions every argument passes
// through before the store is touched. Identifiers are trimmed; texts stored or matched as
// written (titles, names, queries, tags) are only checked for blankness and passed on untrimmed.

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "modules/agents/tools/tool_message_error.hpp"

namespace korvane::agents::tools::notes {

// Displays as "notes tool error: {message}".
using NotesToolError = ToolMessageError<"notes tool">;

template <class T>
using ArgResult = tl::expected<T, std::string>;

// Absent: "missing required field `{field}`"; blank: "`{field}` must not be empty"; otherwise
// the trimmed value.
ArgResult<std::string> require_trimmed(const std::optional<std::string>& value,
                                       std::string_view field);
// Absent stays absent; blank: "`{field}` must not be empty"; otherwise the trimmed value.
ArgResult<std::optional<std::string>> optional_trimmed(const std::optional<std::string>& value,
                                                       std::string_view field);
// Absent: "missing required field `{field}`"; blank: "`{field}` must not be blank"; otherwise
// the value unchanged.
ArgResult<std::string> require_nonblank(const std::optional<std::string>& value,
                                        std::string_view field);

}  // namespace korvane::agents::tools::notes
