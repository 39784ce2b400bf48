/*
 * Turns a JSON error into text in two forms: to_string leaves the message as it is, while debug
 * escapes quotes and line breaks in it through debug_quote.
 */
#include "json/error.hpp"

#include <fmt/format.h>

#include "json/debug_text.hpp"

namespace quorl::json {

std::string Error::to_string() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

std::string Error::debug() const {
  const Position at = position_.value_or(Position{0, 0});
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message_), at.line, at.column);
}

}  // namespace quorl::json
