#pragma once

// What tasks_query and tasks_write share: their error and the argument normalisers. Unlike the
// notes tools', a blank optional value here simply counts as not given.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "json/node.hpp"
#include "json/read.hpp"
#include "modules/agents/tools/tool_message_error.hpp"
#include "modules/tasks/storage.hpp"

namespace korvane::agents::tools::tasks {

// Displays as "tasks tool error: {message}".
using TasksToolError = ToolMessageError<"tasks tool">;

template <class T>
using ArgResult = tl::expected<T, std::string>;

inline constexpr std::string_view kStatuses[] = {"backlog", "todo", "in_progress", "in_review",
                                                 "done"};
inline constexpr std::string_view kPriorities[] = {"none", "urgent", "high", "medium", "low"};

// What a reader of the tasks tools' `action` says for a value that is neither a string nor an
// object: "expected value" at the value's first character, as a streaming JSON reader stops
// there; a value that did not come from text is "invalid type: X, expected string or map".
quorl::json::Error not_an_action(const quorl::json::Node& node);

// The reader of the tasks tools' `action`: its name as a string, else `not_an_action`.
template <class Action>
quorl::json::Result<Action> read_action(const quorl::json::Node& node) {
  if (!node.is_string() && !node.is_object()) return tl::unexpected(not_an_action(node));
  return quorl::json::Reader<Action>::read(node);
}

// The schema properties of a status and a priority: type "string", the five values, and
// `description`.
nlohmann::ordered_json status_property(std::string_view description);
nlohmann::ordered_json priority_property(std::string_view description);

// Absent: "missing required field `{field}`"; blank: "`{field}` must not be empty"; otherwise
// the trimmed value.
ArgResult<std::string> require_trimmed(std::optional<std::string> value, std::string_view field);
// The trimmed value; absent or blank is absent. Never fails.
std::optional<std::string> optional_trimmed(std::optional<std::string> value);
// `optional_trimmed`, then one of kStatuses exactly, else "invalid `status`: {value}. Expected
// one of: backlog, todo, in_progress, in_review, done".
ArgResult<std::optional<std::string>> normalize_status(std::optional<std::string> value);
// The same with kPriorities.
ArgResult<std::optional<std::string>> normalize_priority(std::optional<std::string> value);
// Keeps the three states; a text is trimmed, and blank is "`due_date` must not be blank".
ArgResult<korvane::tasks::storage::DueDateChange> normalize_due_date(
    korvane::tasks::storage::DueDateChange value);

}  // namespace korvane::agents::tools::tasks
