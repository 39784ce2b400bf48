#pragma once

// Paths in the C-style quoting git writes and reads: in patch headers and listings with
// core.quotepath=true, in attribute patterns, and in the names the program prints.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::patch {

// `text` in double quotes with C escapes: \a \b \t \n \v \f \r \" \\ and three octal digits for
// every other byte outside printable ASCII.
std::string c_quoted(std::string_view text);

// A name as git writes it with core.quotepath=true: unchanged when it holds only printable ASCII
// other than the quote and the backslash, otherwise c_quoted.
std::string git_quoted(std::string_view name);

// The name a git_quoted text stands for: a text without a leading quote is the name itself. None
// when a quoted text is malformed or does not end at its closing quote.
std::optional<std::string> git_unquoted(std::string_view text);

// The length of the quoted name at the start of `text` (up to and with its closing quote), or
// none when `text` does not start with a well-formed one.
std::optional<std::size_t> quoted_length(std::string_view text);

}  // namespace korvane::patch
