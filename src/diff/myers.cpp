#include "diff/myers.hpp"

#include <optional>
#include <string>
#include <unordered_map>

namespace korvane::diff {

namespace {

// Works on line ids so that comparisons are integer compares.
class Myers {
 public:
  Myers(std::vector<int> a, std::vector<int> b) : a_(std::move(a)), b_(std::move(b)) {}

  std::vector<Op> run() {
    solve(0, a_.size(), 0, b_.size());
    return std::move(ops_);
  }

 private:
  void emit(OpKind kind, std::size_t old_index, std::size_t new_index, std::size_t len) {
    if (len == 0) return;
    if (!ops_.empty() && ops_.back().kind == kind) {
      ops_.back().len += len;
      return;
    }
    // Where a deletion directly follows an insertion, put the deletion first, as unified
    // diffs show it.
    if (kind == OpKind::kDelete && !ops_.empty() && ops_.back().kind == OpKind::kInsert) {
      Op insert = ops_.back();
      ops_.pop_back();
      if (!ops_.empty() && ops_.back().kind == OpKind::kDelete) {
        ops_.back().len += len;
      } else {
        ops_.push_back(Op{kind, old_index, insert.new_index, len});
      }
      insert.old_index = old_index + len;
      ops_.push_back(insert);
      return;
    }
    ops_.push_back(Op{kind, old_index, new_index, len});
  }

  void solve(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi) {
    std::size_t prefix = 0;
    while (a_lo + prefix < a_hi && b_lo + prefix < b_hi && a_[a_lo + prefix] == b_[b_lo + prefix]) {
      ++prefix;
    }
    emit(OpKind::kEqual, a_lo, b_lo, prefix);
    a_lo += prefix;
    b_lo += prefix;
    std::size_t suffix = 0;
    while (a_hi - suffix > a_lo && b_hi - suffix > b_lo &&
           a_[a_hi - suffix - 1] == b_[b_hi - suffix - 1]) {
      ++suffix;
    }
    a_hi -= suffix;
    b_hi -= suffix;

    if (a_lo == a_hi) {
      emit(OpKind::kInsert, a_lo, b_lo, b_hi - b_lo);
    } else if (b_lo == b_hi) {
      emit(OpKind::kDelete, a_lo, b_lo, a_hi - a_lo);
    } else if (auto split = middle(a_lo, a_hi, b_lo, b_hi)) {
      solve(a_lo, split->first, b_lo, split->second);
      solve(split->first, a_hi, split->second, b_hi);
    } else {
      emit(OpKind::kDelete, a_lo, b_lo, a_hi - a_lo);
      emit(OpKind::kInsert, a_hi, b_lo, b_hi - b_lo);
    }
    emit(OpKind::kEqual, a_hi, b_hi, suffix);
  }

  // A point on a shortest path through the box, found by running the search forward from the
  // top-left and backward from the bottom-right until the two meet. Requires both sides
  // non-empty with different first and different last lines, so the point splits the box into
  // two strictly smaller ones.
  std::optional<std::pair<std::size_t, std::size_t>> middle(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo,
                                             std::size_t b_hi) {
    const long n = static_cast<long>(a_hi - a_lo);
    const long m = static_cast<long>(b_hi - b_lo);
    const long max_d = (n + m + 1) / 2;
    const long offset = max_d + 1;
    const std::size_t size = static_cast<std::size_t>(2 * max_d + 3);
    forward_.assign(size, -1);
    backward_.assign(size, -1);
    forward_[offset + 1] = 0;
    backward_[offset + 1] = 0;
    const long delta = n - m;
    const bool odd = (delta % 2) != 0;
    auto a = [&](long i) { return a_[a_lo + static_cast<std::size_t>(i)]; };
    auto b = [&](long i) { return b_[b_lo + static_cast<std::size_t>(i)]; };
    auto at = [&](std::vector<long>& v, long index) -> long& {
      return v[static_cast<std::size_t>(index)];
    };
    long k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    for (long d = 0; d < max_d; ++d) {
      for (long k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        long i = offset + k1;
        long x1 = (k1 == -d || (k1 != d && at(forward_, i - 1) < at(forward_, i + 1)))
                      ? at(forward_, i + 1)
                      : at(forward_, i - 1) + 1;
        long y1 = x1 - k1;
        while (x1 < n && y1 < m && a(x1) == b(y1)) ++x1, ++y1;
        at(forward_, i) = x1;
        if (x1 > n) {
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (odd) {
          long j = offset + delta - k1;
          if (j >= 0 && j < static_cast<long>(size) && at(backward_, j) != -1 &&
              x1 >= n - at(backward_, j)) {
            return std::pair{a_lo + static_cast<std::size_t>(x1),
                             b_lo + static_cast<std::size_t>(y1)};
          }
        }
      }
      for (long k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        long i = offset + k2;
        long x2 = (k2 == -d || (k2 != d && at(backward_, i - 1) < at(backward_, i + 1)))
                      ? at(backward_, i + 1)
                      : at(backward_, i - 1) + 1;
        long y2 = x2 - k2;
        while (x2 < n && y2 < m && a(n - x2 - 1) == b(m - y2 - 1)) ++x2, ++y2;
        at(backward_, i) = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!odd) {
          long j = offset + delta - k2;
          if (j >= 0 && j < static_cast<long>(size) && at(forward_, j) != -1) {
            long x1 = at(forward_, j);
            long y1 = offset + x1 - j;
            if (x1 >= n - x2) {
              return std::pair{a_lo + static_cast<std::size_t>(x1),
                             b_lo + static_cast<std::size_t>(y1)};
            }
          }
        }
      }
    }
    // The two searches always meet within max_d rounds; should they not, the caller replaces
    // the whole box, which is still a valid script.
    return std::nullopt;
  }

  std::vector<int> a_, b_;
  std::vector<long> forward_, backward_;
  std::vector<Op> ops_;
};

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto feed = text.find('\n');
    std::size_t len = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

std::vector<Op> diff_lines(const std::vector<std::string_view>& a,
                           const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, int> ids;
  auto to_ids = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (auto line : lines) {
      out.push_back(ids.try_emplace(line, static_cast<int>(ids.size())).first->second);
    }
    return out;
  };
  auto a_ids = to_ids(a);
  auto b_ids = to_ids(b);
  return Myers(std::move(a_ids), std::move(b_ids)).run();
}

}  // namespace korvane::diff
