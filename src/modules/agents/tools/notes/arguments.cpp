/*
 * Checks optional text arguments and returns either a usable string or a message naming the field.
 * require_trimmed builds on optional_trimmed and adds only the refusal of an absent value, so both
 * treat blank input alike.
 */
#include "modules/agents/tools/notes/arguments.hpp"

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace korvane::agents::tools::notes {
namespace {

std::string missing(std::string_view field) {
  return fmt::format("missing required field `{}`", field);
}

}  // namespace

ArgResult<std::string> require_trimmed(const std::optional<std::string>& value,
                                       std::string_view field) {
  if (!value) return tl::unexpected(missing(field));
  auto trimmed = optional_trimmed(value, field);
  if (!trimmed) return tl::unexpected(std::move(trimmed.error()));
  // The first star opens the expected and the second the optional, which is sure to hold a string
  // because an absent value was refused above.
  return std::move(**trimmed);
}

ArgResult<std::optional<std::string>> optional_trimmed(const std::optional<std::string>& value,
                                                       std::string_view field) {
  if (!value) return std::optional<std::string>();
  const std::string_view trimmed = quorl::text::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return tl::unexpected(fmt::format("`{}` must not be empty", field));
  return std::optional<std::string>(std::string(trimmed));
}

ArgResult<std::string> require_nonblank(const std::optional<std::string>& value,
                                        std::string_view field) {
  if (!value) return tl::unexpected(missing(field));
  if (quorl::text::trim_unicode_whitespace(*value).empty()) {
    return tl::unexpected(fmt::format("`{}` must not be blank", field));
  }
  // Trimming served only the test: " plan " is returned with both spaces.
  return *value;
}

}  // namespace korvane::agents::tools::notes
