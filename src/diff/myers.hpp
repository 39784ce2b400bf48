#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvane::diff {

enum class OpKind { kEqual, kDelete, kInsert };

// One run of the edit script: `len` lines kept, deleted from the old side at `old_index`, or
// inserted from the new side at `new_index` (0-based; both positions are kept for every kind).
struct Op {
  OpKind kind;
  std::size_t old_index;
  std::size_t new_index;
  std::size_t len;
  friend bool operator==(const Op&, const Op&) = default;
};

// The lines of `text`: each runs up to and including its line feed; text after the last line
// feed is one more line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// A shortest edit script from `a` to `b`, with no time limit. Adjacent runs of one kind are
// merged; deletions come before insertions where they meet. Among equally short scripts it
// takes the one GNU diff prints with `context` lines of context, wherever GNU's own script is
// a shortest one (GNU gives up shortness on some inputs to save time; this never does).
std::vector<Op> diff_lines(const std::vector<std::string_view>& a,
                           const std::vector<std::string_view>& b, std::size_t context = 3);

}  // namespace korvane::diff
