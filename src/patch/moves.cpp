#include "patch/moves.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "files/file_io.hpp"
#include "patch/file_identity.hpp"
#include "patch/new_files.hpp"
#include "patch/non_regular_files.hpp"
#include "patch/patch_sections.hpp"
#include "patch/similarity.hpp"
#include "patch/tree_blobs.hpp"

namespace korvane::patch {
namespace {

// Files larger than this are found by identity and bytes alone: git's measure reads all of both.
constexpr std::uint64_t kMaxSimilarBytes = 4 << 20;
// The deleted files' bytes are read from git in parts of about this size.
constexpr std::uint64_t kBlobBatchBytes = 32 << 20;
// A chunk that this many deleted files share (a license line, an empty line) tells none of them
// apart: a candidate sharing only such chunks with a file is not compared with it.
constexpr std::size_t kMaxSharing = 32;
// The bytes a candidate's first look reads: a NUL among them makes it binary, as git reads it.
constexpr std::size_t kFirstLook = 1024;

// Folders whose files a package manager brings: licenses, READMEs and boilerplate that resemble
// a project's own files without being them.
constexpr std::array<std::string_view, 5> kDependencyFolders = {
    "node_modules", "site-packages", "dist-packages", "vendor", "bower_components"};

bool in_dependency_folder(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    if (std::find(kDependencyFolders.begin(), kDependencyFolders.end(), path.substr(0, slash)) !=
        kDependencyFolders.end()) {
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

bool stamped(const struct statx_timestamp& stamp, std::chrono::system_clock::time_point since) {
  return stamped_since(timespec{stamp.tv_sec, static_cast<long>(stamp.tv_nsec)}, since);
}

// Whether a file of `size` may pair with one of `sizes` at git's threshold.
bool may_pair(const std::multiset<std::uint64_t>& sizes, std::uint64_t size) {
  for (auto it = sizes.lower_bound((size + 1) / 2); it != sizes.end() && *it <= 2 * size; ++it) {
    if (sizes_may_pair(*it, size)) return true;
  }
  return false;
}

// Reads files folder by folder, each folder opened once however many of its files are read.
class FolderReader {
 public:
  explicit FolderReader(const WorkTree& tree) : tree_(tree) {}

  // The bytes of the regular file `path` up to `limit` (one more byte is read, so a larger file
  // shows as such); none when it is no regular file reached without a link, or, with
  // `text_only`, when its first bytes show it binary.
  std::optional<std::string> read(std::string_view path, std::uint64_t limit,
                                  bool text_only = false) {
    const auto slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? "." : path.substr(0, slash);
    if (folder != folder_name_) {
      folder_name_ = std::string(folder);
      folder_ = tree_.open_folder(folder);
    }
    if (!folder_) return std::nullopt;
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // Non-blocking: a FIFO put where the file was must not hold the step.
    const process::Fd file(
        ::openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // A build's objects show a NUL at once: a look at their head spares reading them whole.
    if (text_only) {
      std::array<char, kFirstLook> head{};
      const ssize_t got = ::pread(file.get(), head.data(), head.size(), 0);
      if (got < 0 || std::memchr(head.data(), '\0', static_cast<std::size_t>(got)) != nullptr) {
        return std::nullopt;
      }
    }
    auto bytes = files::read_fd(file.get(), limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

 private:
  const WorkTree& tree_;
  std::string folder_name_ = "\x01";
  process::Fd folder_;
};

// A file that may hold a deleted file, as a close look found it.
struct Candidate {
  std::string path;
  struct statx info;
};

bool is_file(const struct statx& info) { return S_ISREG(info.stx_mode) && info.stx_size > 0; }
bool is_link(const struct statx& info) { return S_ISLNK(info.stx_mode); }

// How much of a folder a walk reads.
enum class Walk {
  kEverything,      // a folder new since the start: every file in it
  kStampedFolders,  // only folders stamped since the start, and their files stamped since then
  kEveryFolder,     // every folder, and the files stamped since the start
};

// The files and links below `folder` (relative to the run's directory, with its trailing slash)
// that `walk` admits and `seen` does not hold yet, no link followed and no `.git` entered.
void files_below(const WorkTree& tree, const std::string& folder, Walk walk,
                 std::chrono::system_clock::time_point start, std::unordered_set<std::string>& seen,
                 std::vector<Candidate>& out) {
  std::vector<std::string> pending = {folder};
  while (!pending.empty()) {
    const std::string at = std::move(pending.back());
    pending.pop_back();
    process::Fd fd = tree.open_folder(at);
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) continue;
    // A move into a folder stamps that folder, but none above it.
    if (walk == Walk::kStampedFolders && !stamped_since(info.st_mtim, start)) continue;
    DIR* stream = ::fdopendir(fd.get());
    if (stream == nullptr) continue;
    fd.release();
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      if (entry->d_type == DT_DIR) {
        pending.push_back(at + entry->d_name + '/');
        continue;
      }
      struct statx file {};
      if (::statx(::dirfd(stream), entry->d_name, AT_SYMLINK_NOFOLLOW, kCloseLook, &file) != 0) {
        continue;
      }
      if (S_ISDIR(file.stx_mode)) {
        pending.push_back(at + entry->d_name + '/');
        continue;
      }
      // A move stamps the file it moves.
      if (!(is_file(file) || is_link(file)) ||
          (walk != Walk::kEverything && !stamped(file.stx_ctime, start))) {
        continue;
      }
      std::string path = at + entry->d_name;
      if (seen.insert(path).second) out.push_back({std::move(path), file});
    }
    ::closedir(stream);
  }
}

// A tracked file the patch deletes, as the patch names it.
struct Deleted {
  std::string here;  // relative to the run's directory
  std::string id;    // its blob, abbreviated as the patch names it until read_sizes()
  bool link = false;
  std::uint64_t size = 0;
};

// The deleted files, and which of them the candidates hold.
class Matcher {
 public:
  Matcher(const MoveSearch& search, std::vector<Deleted> deleted)
      : search_(search), deleted_(std::move(deleted)) {
    for (std::size_t i = 0; i < deleted_.size(); ++i) by_here_.emplace(deleted_[i].here, i);
  }

  // Each deleted file's full id and size, its id as the patch abbreviates it.
  tl::expected<void, std::string> read_sizes() {
    std::vector<std::string> names;
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < deleted_.size(); ++i) {
      if (deleted_[i].id.empty()) continue;
      names.push_back(deleted_[i].id);
      asked.push_back(i);
    }
    auto sizes = blob_sizes(search_.git, search_.repo, names);
    if (!sizes) return tl::unexpected(std::move(sizes.error()));
    for (std::size_t k = 0; k < asked.size(); ++k) {
      auto& file = deleted_[asked[k]];
      if (!(*sizes)[k]) continue;
      file.id = std::move((*sizes)[k]->id);
      file.size = (*sizes)[k]->size;
      by_id_.emplace(file.id, asked[k]);
      (file.link ? link_sizes_ : file_sizes_).insert(file.size);
    }
    return {};
  }

  // Identity and bytes: what makes a candidate a deleted file for certain.
  void judge(const Candidate& candidate) {
    if (auto identity = identity_of(candidate.info)) {
      if (auto was = search_.base.identities->path_of(*identity); was && by_here_.contains(*was)) {
        found_.insert(by_here_.find(*was)->second);
        named_.insert(candidate.path);
        return;
      }
    }
    const std::uint64_t size = candidate.info.stx_size;
    std::optional<std::string> bytes;
    if (is_link(candidate.info) && link_sizes_.contains(size)) {
      bytes = search_.tree.read_link(candidate.path);
    } else if (is_file(candidate.info) && file_sizes_.contains(size)) {
      bytes = search_.tree.read_regular(candidate.path, size);
    }
    if (bytes && bytes->size() == size) {
      const auto [from, to] =
          by_id_.equal_range(git_blob_id(*bytes, search_.repository.object_format));
      if (from != to) {
        for (auto it = from; it != to; ++it) found_.insert(it->second);
        named_.insert(candidate.path);
        return;
      }
    }
    if (is_file(candidate.info) && size <= kMaxSimilarBytes &&
        !in_dependency_folder(candidate.path)) {
      similar_candidates_.push_back(candidate);
    }
  }

  bool all_found() const { return found_.size() == deleted_.size(); }

  // Failing identity and bytes, each deleted file is paired with the candidate git's measure
  // likes best for it, at 50 % or more.
  tl::expected<void, std::string> pair_by_similarity() {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < deleted_.size(); ++i) {
      const auto& file = deleted_[i];
      if (!file.link && file.size > 0 && file.size <= kMaxSimilarBytes && !found_.contains(i)) {
        open.push_back(i);
      }
    }
    std::erase_if(similar_candidates_,
                  [&](const Candidate& candidate) { return named_.contains(candidate.path); });
    if (open.empty() || similar_candidates_.empty()) return {};
    std::multiset<std::uint64_t> open_sizes;
    for (const auto i : open) open_sizes.insert(deleted_[i].size);
    std::erase_if(similar_candidates_, [&](const Candidate& candidate) {
      return !may_pair(open_sizes, candidate.info.stx_size);
    });
    if (similar_candidates_.empty()) return {};

    // The deleted files' fingerprints, their bytes read in parts and dropped once measured.
    std::vector<std::optional<Fingerprint>> prints(deleted_.size());
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> sharing;
    for (std::size_t from = 0; from < open.size();) {
      std::vector<std::string> ids;
      std::uint64_t bytes = 0;
      std::size_t to = from;
      for (; to < open.size() && (to == from || bytes < kBlobBatchBytes); ++to) {
        ids.push_back(deleted_[open[to]].id);
        bytes += deleted_[open[to]].size;
      }
      auto contents = read_blobs(search_.git, search_.repo, ids);
      if (!contents) return tl::unexpected(std::move(contents.error()));
      for (std::size_t k = from; k < to; ++k) {
        const auto content = contents->find(deleted_[open[k]].id);
        if (content == contents->end()) continue;
        prints[open[k]].emplace(content->second);
        for (const auto& [hash, count] : prints[open[k]]->chunks()) {
          sharing[hash].push_back(open[k]);
        }
      }
      from = to;
    }

    // Git pairs text only with text and binary only with binary.
    std::multiset<std::uint64_t> text_sizes;
    std::multiset<std::uint64_t> binary_sizes;
    for (const auto i : open) {
      if (prints[i]) (prints[i]->binary() ? binary_sizes : text_sizes).insert(deleted_[i].size);
    }

    struct Best {
      std::uint32_t score = 0;
      const std::string* path = nullptr;
    };
    std::vector<Best> best(deleted_.size());
    std::vector<std::size_t> compared;
    std::vector<bool> marked(deleted_.size(), false);
    FolderReader reader(search_.tree);
    for (const auto& candidate : similar_candidates_) {
      const bool text_may_pair = may_pair(text_sizes, candidate.info.stx_size);
      const bool binary_may_pair = may_pair(binary_sizes, candidate.info.stx_size);
      if (!text_may_pair && !binary_may_pair) continue;
      auto bytes = reader.read(candidate.path, kMaxSimilarBytes, !binary_may_pair);
      if (!bytes || bytes->size() > kMaxSimilarBytes) continue;
      const Fingerprint print(*bytes);
      if (!(print.binary() ? binary_may_pair : text_may_pair)) continue;
      compared.clear();
      for (const auto& [hash, count] : print.chunks()) {
        const auto shared = sharing.find(hash);
        if (shared == sharing.end() || shared->second.size() > kMaxSharing) continue;
        for (const auto i : shared->second) {
          if (!marked[i]) {
            marked[i] = true;
            compared.push_back(i);
          }
        }
      }
      for (const auto i : compared) {
        marked[i] = false;
        if (prints[i]->binary() != print.binary()) continue;
        const std::uint32_t score = similarity(*prints[i], print);
        if (score >= kRenameSimilarity &&
            (score > best[i].score || (score == best[i].score && candidate.path < *best[i].path))) {
          best[i] = {score, &candidate.path};
        }
      }
    }
    for (const auto& chosen : best) {
      if (chosen.path != nullptr) named_.insert(*chosen.path);
    }
    return {};
  }

  std::vector<LeftOut> named() && {
    std::vector<LeftOut> out;
    for (auto& path : named_) {
      const LeftOutReason reason =
          own_file(path) ? LeftOutReason::kMovedToOwnFolder : LeftOutReason::kMovedToIgnored;
      out.push_back({path, reason});
    }
    return out;
  }

 private:
  const MoveSearch& search_;
  std::vector<Deleted> deleted_;
  std::map<std::string, std::size_t, std::less<>> by_here_;
  std::unordered_multimap<std::string, std::size_t> by_id_;
  std::set<std::uint64_t> file_sizes_;
  std::set<std::uint64_t> link_sizes_;
  std::set<std::size_t> found_;  // into deleted_
  std::vector<Candidate> similar_candidates_;
  std::set<std::string> named_;
};

}  // namespace

tl::expected<std::vector<LeftOut>, std::string> moves_out_of_sight(
    const MoveSearch& search, const std::string& patch, const std::vector<std::string>& tracked) {
  if (patch.find("\ndeleted file mode ") == std::string::npos) return std::vector<LeftOut>{};
  const std::set<std::string, std::less<>> still_tracked(tracked.begin(), tracked.end());
  std::vector<Deleted> deleted;
  for (const auto& section : split_patch(patch)) {
    if (!section.deleted || !section.old_path.starts_with(search.repository.prefix)) continue;
    std::string here = section.old_path.substr(search.repository.prefix.size());
    if (still_tracked.contains(here)) {
      deleted.push_back({std::move(here), std::string(section.old_id), section.symlink});
    }
  }
  if (deleted.empty()) return std::vector<LeftOut>{};

  auto listed = search.git.output(search.repo, ignored_listing_args(), search.index.env());
  if (!listed) return tl::unexpected(std::move(listed.error()));
  std::vector<Candidate> candidates;
  std::unordered_set<std::string> seen;
  std::vector<std::string> old_trees = {std::string(kOwnFilesDir) + '/'};
  const auto start = search.base.started;
  for (auto& path : split_nul(*listed)) {
    if (path.empty()) continue;
    const bool old = there_at_start(search.base, path);
    if (path.ends_with('/')) {
      if (old) {
        old_trees.push_back(path);
      } else {
        files_below(search.tree, path, Walk::kEverything, start, seen, candidates);
      }
      continue;
    }
    // A file ignored at the start counts once a move or a write stamped it.
    const auto info = search.tree.look_closely(path);
    if (info && (is_file(*info) || is_link(*info)) && (!old || stamped(info->stx_ctime, start)) &&
        seen.insert(path).second) {
      candidates.push_back({std::move(path), *info});
    }
  }
  for (const auto& folder : old_trees) {
    files_below(search.tree, folder, Walk::kStampedFolders, start, seen, candidates);
  }

  Matcher matcher(search, std::move(deleted));
  if (auto sized = matcher.read_sizes(); !sized) return tl::unexpected(std::move(sized.error()));
  for (const auto& candidate : candidates) matcher.judge(candidate);
  // A move deep into a folder ignored at the start stamps only the folder it lands in.
  if (!matcher.all_found()) {
    std::vector<Candidate> deeper;
    for (const auto& folder : old_trees) {
      files_below(search.tree, folder, Walk::kEveryFolder, start, seen, deeper);
    }
    for (const auto& candidate : deeper) matcher.judge(candidate);
  }
  if (auto paired = matcher.pair_by_similarity(); !paired) return tl::unexpected(paired.error());
  return std::move(matcher).named();
}

}  // namespace korvane::patch
