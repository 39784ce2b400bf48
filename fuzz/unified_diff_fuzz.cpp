// The unified diff of two texts: a strict patcher of its own applies the diff to the old text and
// must get the new text byte for byte; the hunk headers, the context around changes and the
// counts must agree with the lines; and the number of changed lines must be the least possible
// (the line count of both sides less twice their longest common subsequence).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diff/unified.hpp"
#include "oracle.hpp"

namespace {

constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";

// Lines with their line feeds; text after the last line feed is one more line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto lf = text.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::size_t lcs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::size_t> row(b.size() + 1, 0), prev(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::swap(row, prev);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
    }
  }
  return a.empty() ? 0 : row[b.size()];
}

// "l" or "l,s" after '-' or '+'; a missing size is 1.
bool read_range(std::string_view& s, char sign, std::size_t& start, std::size_t& len) {
  if (s.empty() || s.front() != sign) return false;
  s.remove_prefix(1);
  auto number = [&](std::size_t& v) {
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
    v = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      v = v * 10 + static_cast<std::size_t>(s.front() - '0');
      s.remove_prefix(1);
    }
    return true;
  };
  if (!number(start)) return false;
  len = 1;
  if (!s.empty() && s.front() == ',') {
    s.remove_prefix(1);
    if (!number(len)) return false;
  }
  return true;
}

struct Counts {
  std::uint64_t additions = 0, deletions = 0;
};

// Applies `diff` to `old_text` strictly; the patched text, or a description of what broke.
std::string apply(std::string_view diff, std::string_view old_text, std::size_t context,
                  Counts& counts, std::string& fault) {
  const auto old_lines = lines_of(old_text);
  auto lines = lines_of(diff);
  std::size_t k = 0;
  if (lines.size() < 2 || lines[0] != "--- a/f\n" || lines[1] != "+++ b/f\n") {
    fault = "bad headers";
    return {};
  }
  k = 2;
  std::string out;
  std::size_t out_lines = 0, cursor = 0;
  std::size_t last_change_old = 0;  // old index just past the previous hunk's last change
  bool first_hunk = true;
  while (k < lines.size()) {
    std::string_view h = lines[k++];
    std::size_t os, ol, ns, nl;
    if (!h.starts_with("@@ ")) return fault = "expected a hunk header", std::string();
    h.remove_prefix(3);
    if (!read_range(h, '-', os, ol) || !h.starts_with(" ")) return fault = "bad old range", "";
    h.remove_prefix(1);
    if (!read_range(h, '+', ns, nl) || h != " @@\n") return fault = "bad new range", "";
    const std::size_t begin = ol == 0 ? os : os - 1;
    if (ol > 0 && os == 0) return fault = "old start 0 with lines", "";
    if (begin < cursor || begin > old_lines.size()) return fault = "hunk out of order", "";
    for (; cursor < begin; ++cursor, ++out_lines) out.append(old_lines[cursor]);
    if ((nl == 0 ? ns : ns - 1) != out_lines) return fault = "new start does not match", "";
    std::size_t seen_old = 0, seen_new = 0, leading = 0, trailing = 0;
    bool changed = false;
    while (k < lines.size() && !lines[k].starts_with("@@ ")) {
      std::string_view line = lines[k++];
      if (line == kNoNewline) return fault = "stray no-newline marker", "";
      std::string body(line.substr(1));
      const bool last_without_lf = k < lines.size() && lines[k] == kNoNewline;
      if (last_without_lf) {
        ++k;
        if (body.empty() || body.back() != '\n') return fault = "marker after a cut line", "";
        body.pop_back();
      } else if (body.empty() || body.back() != '\n') {
        return fault = "hunk line without line feed", "";
      }
      const char kind = line.front();
      if (kind == ' ' || kind == '-') {
        if (cursor >= old_lines.size() || old_lines[cursor] != body) {
          return fault = "line does not match the old text: " + body, "";
        }
        ++cursor;
        ++seen_old;
      }
      if (kind == ' ' || kind == '+') {
        out.append(body);
        ++out_lines;
        ++seen_new;
      }
      if (kind == ' ') {
        if (changed)
          ++trailing;
        else
          ++leading;
      } else if (kind == '-' || kind == '+') {
        if (!first_hunk && changed == false) {
          // Unchanged lines between two hunks' changes must be more than twice the context.
          const std::size_t gap = cursor - (kind == '-' ? 1 : 0) - last_change_old;
          if (gap <= 2 * context) return fault = "hunks that should have been one", "";
        }
        changed = true;
        trailing = 0;
        if (kind == '-')
          ++counts.deletions;
        else
          ++counts.additions;
        last_change_old = cursor;
      } else {
        return fault = "unknown hunk line", "";
      }
    }
    if (!changed) return fault = "hunk without a change", "";
    if (seen_old != ol || seen_new != nl) return fault = "hunk sizes do not match", "";
    if (leading != std::min(context, begin + leading)) return fault = "wrong leading context", "";
    const std::size_t after = old_lines.size() - last_change_old;
    if (trailing != std::min(context, after)) return fault = "wrong trailing context", "";
    first_hunk = false;
  }
  for (; cursor < old_lines.size(); ++cursor) out.append(old_lines[cursor]);
  return out;
}

}  // namespace

// The first byte picks the context size (0 to 3), the second where the rest splits into the old
// and the new text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t context = data[0] % 4;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t split = rest.size() * data[1] / 255;
  const std::string_view old_text = rest.substr(0, split), new_text = rest.substr(split);
  const auto diff = korvane::diff::unified_diff(old_text, new_text, "a/f", "b/f", context);
  const std::string shown = "context " + std::to_string(context) + "\n" + diff.text;

  if (old_text == new_text) {
    FUZZ_CHECK(diff.text.empty() && diff.additions == 0 && diff.deletions == 0, shown);
    return 0;
  }
  FUZZ_CHECK(!diff.text.empty(), shown);
  Counts counts;
  std::string fault;
  const std::string patched = apply(diff.text, old_text, context, counts, fault);
  FUZZ_CHECK(fault.empty(), fault + "\n" + shown);
  FUZZ_CHECK(patched == new_text, shown);
  FUZZ_CHECK(counts.additions == diff.additions && counts.deletions == diff.deletions, shown);

  const auto a = lines_of(old_text), b = lines_of(new_text);
  if (a.size() * b.size() <= 1'000'000) {
    const std::size_t common = lcs(a, b);
    FUZZ_CHECK(diff.deletions == a.size() - common && diff.additions == b.size() - common, shown);
  }
  return 0;
}
