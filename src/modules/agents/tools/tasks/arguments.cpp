/*
 * Normalises the optional text arguments of the task tools before they reach the store, and words
 * the errors for those that do not fit. Trimming is the base step: the required, status and
 * priority checks build on it, and each turns a blank value into either an absence or an error.
 * The due date is handled apart because its absent, null and text states must stay distinct.
 */
#include "modules/agents/tools/tasks/arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "modules/agents/tools/schema.hpp"
#include "text/unicode.hpp"

namespace korvane::agents::tools::tasks {
namespace {

template <std::size_t N>
ArgResult<std::optional<std::string>> one_of(std::optional<std::string> value,
                                             std::string_view field,
                                             const std::string_view (&allowed)[N]) {
  auto trimmed = optional_trimmed(std::move(value));
  if (!trimmed) return trimmed;
  if (std::find(std::begin(allowed), std::end(allowed), *trimmed) != std::end(allowed)) {
    return trimmed;
  }
  return tl::unexpected(fmt::format("invalid `{}`: {}. Expected one of: {}", field, *trimmed,
                                    fmt::join(allowed, ", ")));
}

}  // namespace

// The errors made with an empty message serve only to ask the node for a position.
quorl::json::Error not_an_action(const quorl::json::Node& node) {
  constexpr std::string_view kExpected = "expected value";
  // A value that was never text is judged by its type, as a reader of values does.
  if (!node.custom("").position()) return node.invalid_type("string or map");
  if (node.is_array()) {
    // The reader places an array's errors at its bracket; the stop is one byte further.
    auto where = node.invalid_type("").position();
    if (where) ++where->column;
    return quorl::json::Error(std::string(kExpected), where);
  }
  // A scalar's errors sit at its end; its first byte is its text's length before that.
  auto where = node.custom("").position();
  const std::size_t length = node.value().dump().size();
  // Columns count from 1, so the first byte lies length - 1 before the last: `true` ending at
  // column 14 starts at 14 - 3 = 11. The test keeps the unsigned subtraction from wrapping.
  if (where && where->column >= length) where->column -= length - 1;
  return quorl::json::Error(std::string(kExpected), where);
}

nlohmann::ordered_json status_property(std::string_view description) {
  return schema::property("string", description,
                          {kStatuses[0], kStatuses[1], kStatuses[2], kStatuses[3], kStatuses[4]});
}

nlohmann::ordered_json priority_property(std::string_view description) {
  return schema::property(
      "string", description,
      {kPriorities[0], kPriorities[1], kPriorities[2], kPriorities[3], kPriorities[4]});
}

ArgResult<std::string> require_trimmed(std::optional<std::string> value, std::string_view field) {
  // Absence is checked before trimming, since trimming folds absent and blank into one and the two
  // have different messages.
  if (!value) return tl::unexpected(fmt::format("missing required field `{}`", field));
  auto trimmed = optional_trimmed(std::move(value));
  if (!trimmed) return tl::unexpected(fmt::format("`{}` must not be empty", field));
  return std::move(*trimmed);
}

std::optional<std::string> optional_trimmed(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = quorl::text::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the local `value`, so it must be copied out before returning.
  return std::string(trimmed);
}

ArgResult<std::optional<std::string>> normalize_status(std::optional<std::string> value) {
  return one_of(std::move(value), "status", kStatuses);
}

ArgResult<std::optional<std::string>> normalize_priority(std::optional<std::string> value) {
  return one_of(std::move(value), "priority", kPriorities);
}

ArgResult<korvane::tasks::storage::DueDateChange> normalize_due_date(
    korvane::tasks::storage::DueDateChange value) {
  // Not given and an explicit null pass through untouched; only a text has something to trim.
  if (!value || !*value) return value;
  const std::string_view trimmed = quorl::text::trim_unicode_whitespace(**value);
  if (trimmed.empty()) return tl::unexpected(std::string("`due_date` must not be blank"));
  return korvane::tasks::storage::DueDateChange(std::string(trimmed));
}

}  // namespace korvane::agents::tools::tasks
