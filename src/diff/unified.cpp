#include "diff/unified.hpp"

#include <fmt/format.h>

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

}  // namespace

UnifiedDiff unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view old_label, std::string_view new_label,
                         std::size_t context) {
  auto old_lines = split_lines(old_text);
  auto new_lines = split_lines(new_text);
  auto ops = diff_lines(old_lines, new_lines, context);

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
      const auto& lines = op.kind == OpKind::kInsert ? new_lines : old_lines;
      const std::size_t first = op.kind == OpKind::kInsert ? op.new_index : op.old_index;
      for (std::size_t i = 0; i < op.len; ++i) size += 1 + lines[first + i].size();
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
            append_line(out, ' ', old_lines[op.old_index + i]);
            break;
          case OpKind::kDelete:
            append_line(out, '-', old_lines[op.old_index + i]);
            break;
          case OpKind::kInsert:
            append_line(out, '+', new_lines[op.new_index + i]);
            break;
        }
      }
    }
  }
  return result;
}

}  // namespace korvane::diff
