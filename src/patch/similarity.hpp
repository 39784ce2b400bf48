#pragma once

// How alike two files are, measured as git measures a rename: the bytes of the one that the other
// still holds, in chunks of a line or 64 bytes, over the larger file's size. Git pairs a deleted
// and a new file as a rename at 50 % and more. Unlike git, chunks are told apart by their whole
// hash, not one folded into a small range, so two files share only chunks they both hold: the
// score is git's wherever git's folding does not make unrelated chunks meet.

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvane::patch {

// The score git's rename detection gives a perfect match; half of it is git's default threshold.
inline constexpr std::uint32_t kMaxSimilarity = 60000;
inline constexpr std::uint32_t kRenameSimilarity = kMaxSimilarity / 2;

// A file's chunks: each chunk's hash (as git folds it) with the bytes of that hash, sorted by
// hash.
class Fingerprint {
 public:
  explicit Fingerprint(std::string_view content);

  std::uint64_t size() const { return size_; }
  // Whether git reads the content as binary: a NUL in its first 8000 bytes.
  bool binary() const { return binary_; }
  const std::vector<std::pair<std::uint64_t, std::uint32_t>>& chunks() const { return chunks_; }

 private:
  std::uint64_t size_ = 0;
  bool binary_ = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks_;
};

// Whether sizes `a` and `b` are close enough for any content to reach the rename threshold: git
// does not compare files whose sizes differ by more than half the larger.
bool sizes_may_pair(std::uint64_t a, std::uint64_t b);

// Git's similarity score of `from` and `to`, 0 to kMaxSimilarity; 0 where the sizes cannot pair.
std::uint32_t similarity(const Fingerprint& from, const Fingerprint& to);

// What `to` holds of `from`: git's score, and the bytes of `from`'s chunks outside `common` that
// `to` holds too (`from`'s own content, where `common` is what other files hold).
struct SimilarityParts {
  std::uint32_t score = 0;
  std::uint64_t own_copied = 0;
};
SimilarityParts similarity_parts(const Fingerprint& from, const Fingerprint& to,
                                 const std::unordered_set<std::uint64_t>& common);

// The bytes of `print`'s chunks outside `common`.
std::uint64_t own_bytes(const Fingerprint& print, const std::unordered_set<std::uint64_t>& common);

}  // namespace korvane::patch
