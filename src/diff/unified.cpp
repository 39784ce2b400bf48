#include "diff/unified.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "diff/myers.hpp"

namespace korvane::diff {

namespace {

std::string range(std::size_t start, std::size_t len) {
  if (len == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", len == 0 ? start : start + 1, len);
}

void append_line(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// Splits the script into hunks: each holds its changes with up to `context` unchanged lines
// around them; an unchanged run longer than 2 * context ends one hunk and starts the next.
std::vector<std::vector<Op>> group_hunks(const std::vector<Op>& ops, std::size_t context) {
  std::vector<std::vector<Op>> hunks;
  std::vector<Op> current;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    Op op = ops[i];
    if (op.kind != OpKind::kEqual) {
      current.push_back(op);
      continue;
    }
    bool first = i == 0, last = i + 1 == ops.size();
    if (first) {
      std::size_t skip = op.len > context ? op.len - context : 0;
      current.push_back(Op{op.kind, op.old_index + skip, op.new_index + skip, op.len - skip});
    } else if (last) {
      current.push_back(Op{op.kind, op.old_index, op.new_index, std::min(op.len, context)});
    } else if (op.len > 2 * context) {
      current.push_back(Op{op.kind, op.old_index, op.new_index, context});
      hunks.push_back(std::move(current));
      current.clear();
      std::size_t skip = op.len - context;
      current.push_back(Op{op.kind, op.old_index + skip, op.new_index + skip, context});
    } else {
      current.push_back(op);
    }
  }
  if (!current.empty()) hunks.push_back(std::move(current));
  return hunks;
}

// Bytes equal at the start of both texts; compared in blocks, which memcmp does at memory speed.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  constexpr std::size_t kBlock = 256;
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t at = 0;
  while (at + kBlock <= limit && std::memcmp(a.data() + at, b.data() + at, kBlock) == 0) {
    at += kBlock;
  }
  while (at < limit && a[at] == b[at]) ++at;
  return at;
}

// Bytes equal at the end of both texts.
std::size_t common_suffix(std::string_view a, std::string_view b) {
  constexpr std::size_t kBlock = 256;
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t len = 0;
  while (len + kBlock <= limit && std::memcmp(a.data() + a.size() - len - kBlock,
                                              b.data() + b.size() - len - kBlock, kBlock) == 0) {
    len += kBlock;
  }
  while (len < limit && a[a.size() - 1 - len] == b[b.size() - 1 - len]) ++len;
  return len;
}

// Where the line `count` lines before the one starting at `at` starts (at most to the start).
std::size_t lines_back(std::string_view text, std::size_t at, std::size_t count) {
  for (; count > 0 && at > 0; --count) {
    const std::size_t feed = at >= 2 ? text.rfind('\n', at - 2) : std::string_view::npos;
    at = feed == std::string_view::npos ? 0 : feed + 1;
  }
  return at;
}

// The part of two different texts that the line diff needs: the lines that differ with up to
// twice `context` equal lines on either side. Lines equal at both ends beyond those never reach
// the search (which works on the differing middle and `context` lines around it) nor the
// output, so they are neither split nor compared line by line.
struct Window {
  std::string_view old_text, new_text;
  std::size_t lines_before = 0;  // equal lines left out in front
  std::size_t lines_after = 0;   // equal lines left out at the end
};

Window window(std::string_view old_text, std::string_view new_text, std::size_t context) {
  // The lines wholly inside the common prefix are the equal leading lines: the next line
  // differs, or ends one text.
  const std::size_t prefix = common_prefix(old_text, new_text);
  const std::string_view common = old_text.substr(0, prefix);
  const std::size_t leading =
      static_cast<std::size_t>(std::count(common.begin(), common.end(), '\n'));
  const std::size_t rest = leading == 0 ? 0 : common.rfind('\n') + 1;
  // Equal trailing lines, counted only after the leading ones as the search counts them: those
  // that start inside the common suffix of what is left in both texts.
  const std::string_view old_rest = old_text.substr(rest), new_rest = new_text.substr(rest);
  const std::size_t suffix = common_suffix(old_rest, new_rest);
  std::size_t trailing = 0;
  if (suffix > 0) {
    const std::string_view tail = old_rest.substr(old_rest.size() - suffix);
    trailing = static_cast<std::size_t>(std::count(tail.begin(), tail.end() - 1, '\n'));
    auto starts_line = [&](std::string_view text) {
      return suffix == text.size() || text[text.size() - suffix - 1] == '\n';
    };
    if (starts_line(old_rest) && starts_line(new_rest)) ++trailing;
  }
  // The search takes `context` equal lines at either end, and a change it slides onto them is
  // printed with `context` lines more.
  const std::size_t margin =
      context > std::numeric_limits<std::size_t>::max() / 2 ? context : 2 * context;
  Window w;
  w.lines_before = leading - std::min(leading, margin);
  w.lines_after = trailing - std::min(trailing, margin);
  const std::size_t from = lines_back(old_text, rest, leading - w.lines_before);
  const std::size_t cut = old_text.size() - lines_back(old_text, old_text.size(), w.lines_after);
  w.old_text = old_text.substr(from, old_text.size() - cut - from);
  w.new_text = new_text.substr(from, new_text.size() - cut - from);
  return w;
}

}  // namespace

UnifiedDiff unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view old_label, std::string_view new_label,
                         std::size_t context) {
  if (old_text == new_text) return {};
  const Window w = window(old_text, new_text, context);
  const auto old_lines = split_lines(w.old_text);
  const auto new_lines = split_lines(w.new_text);
  // The script of the window, placed back among the lines left out.
  std::vector<Op> ops;
  if (w.lines_before > 0) ops.push_back(Op{OpKind::kEqual, 0, 0, w.lines_before});
  for (Op op : diff_lines(old_lines, new_lines, context)) {
    op.old_index += w.lines_before;
    op.new_index += w.lines_before;
    if (op.kind == OpKind::kEqual && !ops.empty() && ops.back().kind == OpKind::kEqual) {
      ops.back().len += op.len;
    } else {
      ops.push_back(op);
    }
  }
  if (w.lines_after > 0) {
    if (!ops.empty() && ops.back().kind == OpKind::kEqual) {
      ops.back().len += w.lines_after;
    } else {
      ops.push_back(Op{OpKind::kEqual, w.lines_before + old_lines.size(),
                       w.lines_before + new_lines.size(), w.lines_after});
    }
  }
  // Lines are printed only within hunks, which lie inside the window.
  auto old_line = [&](std::size_t i) { return old_lines[i - w.lines_before]; };
  auto new_line = [&](std::size_t i) { return new_lines[i - w.lines_before]; };

  UnifiedDiff result;
  for (const auto& op : ops) {
    if (op.kind == OpKind::kDelete) result.deletions += op.len;
    if (op.kind == OpKind::kInsert) result.additions += op.len;
  }
  if (result.additions == 0 && result.deletions == 0) return result;

  const auto hunks = group_hunks(ops, context);
  std::string& out = result.text;
  // Sized up front: a large diff would otherwise be copied each time the text grows.
  std::size_t size = old_label.size() + new_label.size() + 64;
  for (const auto& hunk : hunks) {
    size += 64;
    for (const auto& op : hunk) {
      for (std::size_t i = 0; i < op.len; ++i) {
        size += 1 + (op.kind == OpKind::kInsert ? new_line(op.new_index + i)
                                                : old_line(op.old_index + i))
                        .size();
      }
    }
  }
  out.reserve(size);
  out += fmt::format("--- {}\n+++ {}\n", old_label, new_label);
  for (const auto& hunk : hunks) {
    std::size_t old_len = 0, new_len = 0;
    for (const auto& op : hunk) {
      if (op.kind != OpKind::kInsert) old_len += op.len;
      if (op.kind != OpKind::kDelete) new_len += op.len;
    }
    out += fmt::format("@@ -{} +{} @@\n", range(hunk.front().old_index, old_len),
                       range(hunk.front().new_index, new_len));
    for (const auto& op : hunk) {
      for (std::size_t i = 0; i < op.len; ++i) {
        switch (op.kind) {
          case OpKind::kEqual:
            append_line(out, ' ', old_line(op.old_index + i));
            break;
          case OpKind::kDelete:
            append_line(out, '-', old_line(op.old_index + i));
            break;
          case OpKind::kInsert:
            append_line(out, '+', new_line(op.new_index + i));
            break;
        }
      }
    }
  }
  return result;
}

}  // namespace korvane::diff
