#include "diff/myers.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace korvane::diff {

namespace {

// Ids and positions are 32-bit: a text of 2^31 lines is far beyond what the tools hold in memory.
using Id = std::int32_t;

// Gives every distinct line a small integer, so the search compares integers. Open addressing
// on the line's hash, at most three quarters full.
class LineIds {
 public:
  explicit LineIds(std::size_t lines) {
    resize(std::bit_ceil(std::max<std::size_t>(16, lines)));
    lines_.reserve(lines);
  }

  Id id(std::string_view line) {
    const std::uint64_t hash = std::hash<std::string_view>{}(line);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id_plus_one == 0) {
        lines_.push_back(line);
        slot = Slot{tag, static_cast<std::uint32_t>(lines_.size())};
        if (lines_.size() * 4 > slots_.size() * 3) resize(slots_.size() * 2);
        return static_cast<Id>(lines_.size() - 1);
      }
      if (slot.tag == tag && lines_[slot.id_plus_one - 1] == line) {
        return static_cast<Id>(slot.id_plus_one - 1);
      }
    }
  }

  std::size_t count() const { return lines_.size(); }

 private:
  struct Slot {
    std::uint32_t tag;          // high bits of the hash
    std::uint32_t id_plus_one;  // 0: empty
  };

  void resize(std::size_t capacity) {
    slots_.assign(capacity, Slot{0, 0});
    mask_ = capacity - 1;
    for (std::size_t id = 0; id < lines_.size(); ++id) {
      const std::uint64_t hash = std::hash<std::string_view>{}(lines_[id]);
      std::size_t i = hash & mask_;
      while (slots_[i].id_plus_one != 0) i = (i + 1) & mask_;
      slots_[i] = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(id + 1)};
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> lines_;
  std::size_t mask_ = 0;
};

// One side of the comparison: the ids of all its lines, whether each line is changed, and the
// lines taken into the search (those with a match on the other side) with their positions.
struct Side {
  std::vector<Id> ids;
  std::vector<char> changed;  // one slot of padding at each end, always 0
  std::vector<Id> kept;
  std::vector<std::uint32_t> kept_at;

  bool is_changed(std::size_t i) const { return changed[i + 1] != 0; }
  void set_changed(std::size_t i, bool value) { changed[i + 1] = value ? 1 : 0; }
};

// Finds a longest common subsequence of the kept lines of both sides and marks every other
// line changed. Myers' divide and conquer over the middle snake; a box whose search grows
// costlier than the sparse method (work in proportion to the matching line pairs) is solved
// with that one instead. Both give a shortest edit script; Myers' choice among equal scripts
// is the one GNU diff makes, so it is kept wherever it is cheap.
class Search {
 public:
  Search(Side& a, Side& b, std::size_t distinct)
      : a_(a), b_(b), xv_(a.kept), yv_(b.kept), distinct_(distinct) {
    const std::size_t n = xv_.size(), m = yv_.size();
    offset_ = static_cast<long>(m) + 1;
    // Left uninitialised: a search touches only the diagonals it reaches.
    forward_.reset(new long[n + m + 3]);
    backward_.reset(new long[n + m + 3]);
  }

  void run() { compare(0, static_cast<long>(xv_.size()), 0, static_cast<long>(yv_.size())); }

 private:
  struct Split {
    long x, y;
  };

  void mark_a(long lo, long hi) {
    for (long i = lo; i < hi; ++i) a_.set_changed(a_.kept_at[static_cast<std::size_t>(i)], true);
  }
  void mark_b(long lo, long hi) {
    for (long i = lo; i < hi; ++i) b_.set_changed(b_.kept_at[static_cast<std::size_t>(i)], true);
  }

  Id x(long i) const { return xv_[static_cast<std::size_t>(i)]; }
  Id y(long i) const { return yv_[static_cast<std::size_t>(i)]; }
  long& fd(long diagonal) { return forward_[static_cast<std::size_t>(diagonal + offset_)]; }
  long& bd(long diagonal) { return backward_[static_cast<std::size_t>(diagonal + offset_)]; }

  // Per id scratch of the sparse method, all zero between uses.
  void need_scratch() {
    if (count_.empty()) {
      count_.assign(distinct_, 0);
      begin_.assign(distinct_, 0);
    }
  }

  void compare(long xoff, long xlim, long yoff, long ylim) {
    while (xoff < xlim && yoff < ylim && x(xoff) == y(yoff)) ++xoff, ++yoff;
    while (xoff < xlim && yoff < ylim && x(xlim - 1) == y(ylim - 1)) --xlim, --ylim;
    if (xoff == xlim) {
      mark_b(yoff, ylim);
    } else if (yoff == ylim) {
      mark_a(xoff, xlim);
    } else if (auto split = middle(xoff, xlim, yoff, ylim)) {
      compare(xoff, split->x, yoff, split->y);
      compare(split->x, xlim, split->y, ylim);
    } else {
      sparse(xoff, xlim, yoff, ylim);
    }
  }

  // A point on a shortest path through the box, from a forward search out of the top-left
  // corner and a backward one out of the bottom-right, round by round until they overlap.
  // Diagonals are numbered x - y over the whole search. Nothing when the search was given up
  // for the sparse method.
  std::optional<Split> middle(long xoff, long xlim, long yoff, long ylim) {
    const long dmin = xoff - ylim, dmax = xlim - yoff;
    const long fmid = xoff - yoff, bmid = xlim - ylim;
    const bool odd = ((fmid - bmid) & 1) != 0;
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    const std::size_t size = static_cast<std::size_t>((xlim - xoff) + (ylim - yoff));
    // The sparse method is weighed only once the search has done real work, so small and
    // medium inputs always get the script GNU diff would print.
    std::size_t work = 0, next_check = 8 * size + (std::size_t{1} << 22), give_up = SIZE_MAX;
    bool costed = false;
    for (;;) {
      if (fmin > dmin) {
        fd(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fd(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (long d = fmax; d >= fmin; d -= 2) {
        const long lo = fd(d - 1), hi = fd(d + 1);
        long px = lo >= hi ? lo + 1 : hi;
        const long start = px;
        long py = px - d;
        while (px < xlim && py < ylim && x(px) == y(py)) ++px, ++py;
        work += static_cast<std::size_t>(px - start) + 1;
        fd(d) = px;
        if (odd && bmin <= d && d <= bmax && bd(d) <= px) return Split{px, py};
      }
      if (bmin > dmin) {
        bd(--bmin - 1) = LONG_MAX;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bd(++bmax + 1) = LONG_MAX;
      } else {
        --bmax;
      }
      for (long d = bmax; d >= bmin; d -= 2) {
        const long lo = bd(d - 1), hi = bd(d + 1);
        long px = lo < hi ? lo : hi - 1;
        const long start = px;
        long py = px - d;
        while (xoff < px && yoff < py && x(px - 1) == y(py - 1)) --px, --py;
        work += static_cast<std::size_t>(start - px) + 1;
        bd(d) = px;
        if (!odd && fmin <= d && d <= fmax && px <= fd(d)) return Split{px, py};
      }
      if (work >= next_check) {
        if (!costed) {
          costed = true;
          give_up = sparse_cost(xoff, xlim, yoff, ylim);
        }
        if (work >= give_up) return std::nullopt;
        next_check = work + size;
      }
    }
  }

  // What the sparse method would cost on the box, in the search's units of work; SIZE_MAX
  // when its memory (one record per matching pair at worst) would be too large.
  std::size_t sparse_cost(long xoff, long xlim, long yoff, long ylim) {
    need_scratch();
    for (long j = yoff; j < ylim; ++j) ++count_[static_cast<std::size_t>(y(j))];
    std::size_t pairs = 0;
    for (long i = xoff; i < xlim; ++i) pairs += count_[static_cast<std::size_t>(x(i))];
    for (long j = yoff; j < ylim; ++j) count_[static_cast<std::size_t>(y(j))] = 0;
    const std::size_t size = static_cast<std::size_t>((xlim - xoff) + (ylim - yoff));
    if (pairs > 16 * size + (std::size_t{1} << 22)) return SIZE_MAX;
    const auto log = static_cast<std::size_t>(std::bit_width(size));
    return 2 * (pairs + size) * log;
  }

  // A longest common subsequence of the box by the method of Hunt and Szymanski: for each
  // line of the old side in turn, its matches on the new side (latest first) lower the
  // smallest end position of a common subsequence of each length.
  void sparse(long xoff, long xlim, long yoff, long ylim) {
    need_scratch();
    // The new side's positions of each id, ascending, in one array: id's group runs from
    // begin_[id] to count_[id] (both 0 for an id the box's new side lacks).
    std::vector<Id> touched;
    for (long j = yoff; j < ylim; ++j) {
      if (count_[static_cast<std::size_t>(y(j))]++ == 0) touched.push_back(y(j));
    }
    std::size_t total = 0;
    for (const Id id : touched) {
      const auto at = static_cast<std::size_t>(id);
      begin_[at] = total;
      total += count_[at];
      count_[at] = begin_[at];
    }
    std::vector<long> positions(total);
    for (long j = yoff; j < ylim; ++j) positions[count_[static_cast<std::size_t>(y(j))]++] = j;

    struct Node {
      std::uint32_t i, j;
      std::int64_t prev;
    };
    std::vector<Node> nodes;
    std::vector<long> ends;          // ends[k]: least end on the new side of a length k+1
    std::vector<std::int64_t> last;  // last[k]: the node that reached ends[k]
    for (long i = xoff; i < xlim; ++i) {
      const auto id = static_cast<std::size_t>(x(i));
      for (std::size_t p = count_[id]; p > begin_[id]; --p) {
        const long j = positions[p - 1];
        const auto at = std::lower_bound(ends.begin(), ends.end(), j);
        const auto k = static_cast<std::size_t>(at - ends.begin());
        if (at != ends.end() && *at == j) continue;
        const std::int64_t prev = k == 0 ? -1 : last[k - 1];
        nodes.push_back(Node{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), prev});
        if (at == ends.end()) {
          ends.push_back(j);
          last.push_back(static_cast<std::int64_t>(nodes.size() - 1));
        } else {
          *at = j;
          last[k] = static_cast<std::int64_t>(nodes.size() - 1);
        }
      }
    }
    for (const Id id : touched)
      count_[static_cast<std::size_t>(id)] = begin_[static_cast<std::size_t>(id)] = 0;

    // Walk the chain back; the gaps between matched pairs are the changes.
    long hx = xlim, hy = ylim;
    for (std::int64_t n = last.empty() ? -1 : last.back(); n >= 0;
         n = nodes[static_cast<std::size_t>(n)].prev) {
      const Node& node = nodes[static_cast<std::size_t>(n)];
      mark_a(long{node.i} + 1, hx);
      mark_b(long{node.j} + 1, hy);
      hx = node.i;
      hy = node.j;
    }
    mark_a(xoff, hx);
    mark_b(yoff, hy);
  }

  Side& a_;
  Side& b_;
  const std::vector<Id>& xv_;
  const std::vector<Id>& yv_;
  std::size_t distinct_;
  std::vector<std::size_t> count_, begin_;
  long offset_ = 0;
  std::unique_ptr<long[]> forward_, backward_;
};

// Slides each run of changes on `side` along runs of equal lines, as GNU diff does: first up
// as far as it goes, merging with the runs it meets, then down as far as it goes; and at last
// back up to where it lines up with a run of changes on the other side, if it passed one. The
// number of changes stays the same.
void slide(Side& side, const Side& other) {
  const std::size_t end = side.ids.size();
  auto changed = [&](std::size_t i) -> char& { return side.changed[i + 1]; };
  // The other side through its padding: index -1 and its end read as unchanged.
  auto other_changed = [&](std::ptrdiff_t j) {
    return other.changed[static_cast<std::size_t>(j + 1)] != 0;
  };
  std::size_t i = 0;
  std::ptrdiff_t j = 0;
  for (;;) {
    // To the next run of changes, keeping j on the matching place of the other side; the other
    // side's own changes on the way belong to the run before.
    while (i < end && !changed(i)) {
      while (other_changed(j)) ++j;
      ++j;
      ++i;
    }
    if (i == end) return;
    std::size_t start = i;
    while (i < end && changed(i)) ++i;
    while (other_changed(j)) ++j;

    std::size_t aligned;
    std::size_t length;
    do {
      length = i - start;
      while (start > 0 && side.ids[start - 1] == side.ids[i - 1]) {
        changed(--start) = 1;
        changed(--i) = 0;
        while (start > 0 && changed(start - 1)) --start;
        do --j;
        while (other_changed(j));
      }
      // The run's end at the last place it faced changes on the other side (end: none).
      aligned = other_changed(j - 1) ? i : end;
      while (i < end && side.ids[start] == side.ids[i]) {
        changed(start++) = 0;
        changed(i++) = 1;
        while (i < end && changed(i)) ++i;
        while (other_changed(++j)) aligned = i;
      }
    } while (length != i - start);

    while (aligned < i) {
      changed(--start) = 1;
      changed(--i) = 0;
      do --j;
      while (other_changed(j));
    }
  }
}

Side make_side(const std::vector<std::string_view>& lines, std::size_t lo, std::size_t hi,
               LineIds& ids) {
  Side side;
  side.ids.reserve(hi - lo);
  for (std::size_t i = lo; i < hi; ++i) side.ids.push_back(ids.id(lines[i]));
  side.changed.assign(hi - lo + 2, 0);
  return side;
}

// Takes into the search the lines whose id occurs on the other side; the rest can never be
// matched and are changed outright.
void keep_matched(Side& side, const std::vector<char>& on_other) {
  side.kept.reserve(side.ids.size());
  side.kept_at.reserve(side.ids.size());
  for (std::size_t i = 0; i < side.ids.size(); ++i) {
    if (on_other[static_cast<std::size_t>(side.ids[i])]) {
      side.kept.push_back(side.ids[i]);
      side.kept_at.push_back(static_cast<std::uint32_t>(i));
    } else {
      side.set_changed(i, true);
    }
  }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  while (!text.empty()) {
    auto feed = text.find('\n');
    std::size_t len = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

std::vector<Op> diff_lines(const std::vector<std::string_view>& a,
                           const std::vector<std::string_view>& b, std::size_t context) {
  const std::size_t n = a.size(), m = b.size();
  // Lines equal at both ends take no part in the search.
  std::size_t prefix = 0;
  while (prefix < n && prefix < m && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < n - prefix && suffix < m - prefix && a[n - 1 - suffix] == b[m - 1 - suffix]) {
    ++suffix;
  }
  if (prefix == n && prefix == m)
    return n == 0 ? std::vector<Op>{} : std::vector<Op>{Op{OpKind::kEqual, 0, 0, n}};

  // The rest works on the differing middle and up to `context` equal lines on either side of
  // it, which is where GNU diff judges which lines can match and how far changes may slide.
  const std::size_t lo = prefix - std::min(prefix, context);
  const std::size_t tail = suffix - std::min(suffix, context);
  const std::size_t n_hi = n - tail, m_hi = m - tail;
  LineIds ids((n_hi - lo) + (m_hi - lo));
  Side old_side = make_side(a, lo, n_hi, ids);
  Side new_side = make_side(b, lo, m_hi, ids);
  {
    std::vector<char> in_old(ids.count(), 0), in_new(ids.count(), 0);
    for (const Id id : old_side.ids) in_old[static_cast<std::size_t>(id)] = 1;
    for (const Id id : new_side.ids) in_new[static_cast<std::size_t>(id)] = 1;
    keep_matched(old_side, in_new);
    keep_matched(new_side, in_old);
  }
  Search(old_side, new_side, ids.count()).run();
  slide(old_side, new_side);
  slide(new_side, old_side);

  // The script: runs of unchanged lines, and between them the deleted lines then the inserted.
  std::vector<Op> ops;
  if (lo > 0) ops.push_back(Op{OpKind::kEqual, 0, 0, lo});
  auto equal = [&](std::size_t i0, std::size_t j0, std::size_t len) {
    if (len == 0) return;
    if (!ops.empty() && ops.back().kind == OpKind::kEqual) {
      ops.back().len += len;
    } else {
      ops.push_back(Op{OpKind::kEqual, i0, j0, len});
    }
  };
  const std::size_t rn = n_hi - lo, rm = m_hi - lo;
  std::size_t i = 0, j = 0;
  while (i < rn || j < rm) {
    const std::size_t i0 = i, j0 = j;
    while (i < rn && j < rm && !old_side.is_changed(i) && !new_side.is_changed(j)) ++i, ++j;
    equal(lo + i0, lo + j0, i - i0);
    const std::size_t deleted = i;
    while (i < rn && old_side.is_changed(i)) ++i;
    if (i > deleted) ops.push_back(Op{OpKind::kDelete, lo + deleted, lo + j, i - deleted});
    const std::size_t inserted = j;
    while (j < rm && new_side.is_changed(j)) ++j;
    if (j > inserted) ops.push_back(Op{OpKind::kInsert, lo + i, lo + inserted, j - inserted});
  }
  equal(n_hi, m_hi, tail);
  return ops;
}

}  // namespace korvane::diff
