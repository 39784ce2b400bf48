#pragma once
// git's glob matcher ("wildmatch"), as its ignore files use it.
//
// `*` and `?` match any byte (with kPathname: any byte but "/"); `[...]` is a class with
// ranges, "!" or "^" negation and the POSIX [:name:] classes; "\" makes the next byte literal.
// With kPathname, "**" between slashes (or at either end) also crosses directories: "**/x",
// "a/**/b" and "a/**". A malformed pattern never matches. Pure function; any thread.

#include <string_view>

namespace korvane::walk {

enum class WildFlags { kNone, kPathname };

bool wildmatch(std::string_view pattern, std::string_view text, WildFlags flags);

}  // namespace korvane::walk
