#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::diff {

struct UnifiedDiff {
  std::string text;  // empty when nothing changed
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
};

// The line diff of `old_text` and `new_text` in unified form, as GNU `diff -U{context}
// --label {old_label} --label {new_label}` writes it: "--- " and "+++ " headers, hunks
// "@@ -l,s +l,s @@" (",s" left out for one line; an empty range names the line before it),
// changes closer than 2 * context unchanged lines sharing a hunk, and "\ No newline at end of
// file" after a last line without one. The counts cover every inserted and deleted line.
UnifiedDiff unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view old_label, std::string_view new_label,
                         std::size_t context = 3);

}  // namespace korvane::diff
