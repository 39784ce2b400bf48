#include "patch/similarity.hpp"

#include <algorithm>
#include <cstring>

namespace korvane::patch {
namespace {

// Git reads a file as text unless a NUL shows in its first 8000 bytes.
bool looks_binary(std::string_view content) {
  return std::memchr(content.data(), '\0', std::min<std::size_t>(content.size(), 8000)) != nullptr;
}

}  // namespace

Fingerprint::Fingerprint(std::string_view content)
    : size_(content.size()), binary_(looks_binary(content)) {
  const bool text = !binary_;
  // Sorted and merged once at the end: cheaper than a map for the small files most are.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> counts;
  counts.reserve(content.size() / 16 + 1);
  std::uint32_t accum1 = 0;
  std::uint32_t accum2 = 0;
  std::uint32_t n = 0;
  // Git folds both accumulators into one of 107,927 buckets, where unrelated one-line files meet
  // by chance (one pair in seven among 50 deleted and 300 new ones); both kept, they do not.
  auto add = [&] {
    counts.emplace_back((std::uint64_t{accum1} << 32) | accum2, n);
    n = 0;
    accum1 = accum2 = 0;
  };
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    // A CR before LF in text is not counted, so that line endings alone do not part two files.
    if (text && c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    const std::uint32_t old1 = accum1;
    accum1 = (accum1 << 7) ^ (accum2 >> 25);
    accum2 = (accum2 << 7) ^ (old1 >> 25);
    accum1 += c;
    if (++n < 64 && c != '\n') continue;
    add();
  }
  if (n > 0) add();
  std::sort(counts.begin(), counts.end());
  for (const auto& [hash, bytes] : counts) {
    if (!chunks_.empty() && chunks_.back().first == hash) {
      chunks_.back().second += bytes;
    } else {
      chunks_.emplace_back(hash, bytes);
    }
  }
}

bool sizes_may_pair(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t larger = std::max(a, b);
  const std::uint64_t delta = larger - std::min(a, b);
  return larger > 0 &&
         larger * (kMaxSimilarity - kRenameSimilarity) >= delta * std::uint64_t{kMaxSimilarity};
}

SimilarityParts similarity_parts(const Fingerprint& from, const Fingerprint& to,
                                 const std::unordered_set<std::uint64_t>& common) {
  if (!sizes_may_pair(from.size(), to.size())) return {};
  std::uint64_t copied = 0;
  std::uint64_t own = 0;
  const auto& a = from.chunks();
  const auto& b = to.chunks();
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i].first < b[j].first) {
      ++i;
    } else if (b[j].first < a[i].first) {
      ++j;
    } else {
      const std::uint32_t both = std::min(a[i].second, b[j].second);
      copied += both;
      if (!common.contains(a[i].first)) own += both;
      ++i;
      ++j;
    }
  }
  return {static_cast<std::uint32_t>(copied * kMaxSimilarity / std::max(from.size(), to.size())),
          own};
}

std::uint32_t similarity(const Fingerprint& from, const Fingerprint& to) {
  static const std::unordered_set<std::uint64_t> kNone;
  return similarity_parts(from, to, kNone).score;
}

std::uint64_t own_bytes(const Fingerprint& print, const std::unordered_set<std::uint64_t>& common) {
  std::uint64_t own = 0;
  for (const auto& [hash, bytes] : print.chunks()) {
    if (!common.contains(hash)) own += bytes;
  }
  return own;
}

}  // namespace korvane::patch
