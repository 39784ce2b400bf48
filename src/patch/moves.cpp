#include "patch/moves.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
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
// The bytes a candidate's first look reads: a NUL among them makes it binary, as git reads it.
constexpr std::size_t kFirstLook = 1024;
// Files still in the tree whose content is no deleted file's own: up to this many read per folder
// of deleted files, from its folder and, while it holds fewer than kFewRivals, the folders above,
// within a look at kRivalScan entries of the listing per folder.
constexpr std::size_t kRivalsPerFolder = 32;
constexpr std::size_t kFewRivals = 8;
constexpr std::size_t kRivalScan = 512;
// And no more than this many, of kBlobBatchBytes in all, however many folders lost files.
constexpr std::size_t kMaxRivals = 4096;
// Files elsewhere that bear a candidate's name, read to tell whether it is their copy.
constexpr std::size_t kMirrorRivals = 4;

// Folders whose files a package manager brings: licenses, READMEs and boilerplate that resemble
// a project's own files without being them.
constexpr std::array<std::string_view, 5> kDependencyFolders = {
    "node_modules", "site-packages", "dist-packages", "vendor", "bower_components"};
// Names every package brings, by their part before the first '.', in any case.
constexpr std::array<std::string_view, 11> kBoilerplateNames = {
    "license", "licence", "copying", "notice",       "readme", "changelog",
    "changes", "history", "authors", "contributors", "patents"};
// The run's own new files in a dependency folder are few: beyond this many new ones there (an
// install), only those named as a deleted file was are compared.
constexpr std::size_t kFewDependencyFiles = 32;

// The length of `path`'s part through its first dependency folder and the slash after it (its
// root); none outside such folders.
std::optional<std::size_t> dependency_root(std::string_view path) {
  for (std::size_t at = 0;;) {
    const auto slash = path.find('/', at);
    if (slash == std::string_view::npos) return std::nullopt;
    if (std::find(kDependencyFolders.begin(), kDependencyFolders.end(),
                  path.substr(at, slash - at)) != kDependencyFolders.end()) {
      return slash + 1;
    }
    at = slash + 1;
  }
}

bool boilerplate(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  return std::any_of(kBoilerplateNames.begin(), kBoilerplateNames.end(), [&](std::string_view b) {
    return stem.size() == b.size() &&
           std::equal(stem.begin(), stem.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == y;
           });
  });
}

std::string_view name_of(std::string_view path) { return path.substr(path.rfind('/') + 1); }

bool stamped(const struct statx_timestamp& stamp, std::chrono::system_clock::time_point since) {
  return stamped_since(timespec{stamp.tv_sec, static_cast<long>(stamp.tv_nsec)}, since);
}

// The folder of `path`: "" at the top.
std::string_view parent_folder(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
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
  explicit FolderReader(const WorkTree& tree) : folders_(tree) {}

  // The bytes of the regular file `path` up to `limit` (one more byte is read, so a larger file
  // shows as such); none when it is no regular file reached without a link, or, with
  // `text_only`, when its first bytes show it binary.
  std::optional<std::string> read(std::string_view path, std::uint64_t limit,
                                  bool text_only = false) {
    const auto at = folders_.at(path);
    if (!at) return std::nullopt;
    // Non-blocking: a FIFO put where the file was must not hold the step.
    const process::Fd file(
        ::openat(at->first, at->second.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
  FolderCursor folders_;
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
  Matcher(const MoveSearch& search, const std::vector<std::string>& tracked,
          std::vector<Deleted> deleted)
      : search_(search), tracked_(tracked), deleted_(std::move(deleted)) {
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
    if (is_file(candidate.info) && size <= kMaxSimilarBytes) {
      if (const auto root = dependency_root(candidate.path)) {
        // A chmod or a reinstall stamps a package's old files, but gives them no new birth.
        const auto& info = candidate.info;
        const bool born = (info.stx_mask & STATX_BTIME) != 0
                              ? stamped(info.stx_btime, search_.base.started)
                              : stamped(info.stx_ctime, search_.base.started);
        if (born && !boilerplate(name_of(candidate.path))) {
          dependency_candidates_.push_back({candidate.path, size, *root});
        }
      } else {
        similar_candidates_.push_back(candidate);
      }
    }
  }

  bool all_found() const { return found_.size() == deleted_.size(); }

  // Failing identity and bytes, each deleted file is paired with the candidate git's measure
  // likes best for it, at 50 % or more, that holds at least half of its own content (what files
  // still in the tree do not hold too) and is not as close to a file still in the tree.
  tl::expected<void, std::string> pair_by_similarity() {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < deleted_.size(); ++i) {
      const auto& file = deleted_[i];
      if (!file.link && file.size > 0 && file.size <= kMaxSimilarBytes && !found_.contains(i)) {
        open.push_back(i);
      }
    }
    admit_dependency_candidates(open);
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
    std::erase_if(open, [&](std::size_t i) { return !prints[i]; });

    // What files still in the tree hold, or other deleted files hold too (a licence header, an
    // empty line, even where a whole folder went), is no one's own content: a candidate sharing
    // only that with a deleted file is not compared with it.
    FolderReader reader(search_.tree);
    const Rivals rivals = sample_rivals(open, reader);
    std::unordered_set<std::uint64_t> common;
    for (const auto& [hash, holders] : sharing) {
      if (holders.size() > 1) common.insert(hash);
    }
    for (const auto& rival : rivals.prints) {
      for (const auto& [hash, count] : rival.chunks()) {
        if (sharing.contains(hash)) common.insert(hash);
      }
    }
    for (const auto hash : common) sharing.erase(hash);
    std::vector<std::uint64_t> own(deleted_.size(), 0);
    for (const auto i : open) own[i] = own_bytes(*prints[i], common);

    // Git pairs text only with text and binary only with binary.
    std::multiset<std::uint64_t> text_sizes;
    std::multiset<std::uint64_t> binary_sizes;
    for (const auto i : open) {
      if (own[i] > 0) (prints[i]->binary() ? binary_sizes : text_sizes).insert(deleted_[i].size);
    }

    struct Best {
      std::uint32_t score = 0;
      const Candidate* candidate = nullptr;
      // Kept only while it is someone's best.
      std::shared_ptr<const Fingerprint> print;
    };
    std::vector<Best> best(deleted_.size());
    std::vector<std::size_t> compared;
    std::vector<bool> marked(deleted_.size(), false);
    for (const auto& candidate : similar_candidates_) {
      const bool text_may_pair = may_pair(text_sizes, candidate.info.stx_size);
      const bool binary_may_pair = may_pair(binary_sizes, candidate.info.stx_size);
      if (!text_may_pair && !binary_may_pair) continue;
      auto bytes = reader.read(candidate.path, kMaxSimilarBytes, !binary_may_pair);
      if (!bytes || bytes->size() > kMaxSimilarBytes) continue;
      auto print = std::make_shared<const Fingerprint>(*bytes);
      if (!(print->binary() ? binary_may_pair : text_may_pair)) continue;
      compared.clear();
      for (const auto& [hash, count] : print->chunks()) {
        const auto shared = sharing.find(hash);
        if (shared == sharing.end()) continue;
        for (const auto i : shared->second) {
          if (!marked[i]) {
            marked[i] = true;
            compared.push_back(i);
          }
        }
      }
      for (const auto i : compared) {
        marked[i] = false;
        if (prints[i]->binary() != print->binary()) continue;
        const auto parts = similarity_parts(*prints[i], *print, common);
        if (parts.score >= kRenameSimilarity && 2 * parts.own_copied >= own[i] &&
            (parts.score > best[i].score ||
             (parts.score == best[i].score && candidate.path < best[i].candidate->path))) {
          best[i] = {parts.score, &candidate, print};
        }
      }
    }

    // A candidate as close to a file still in the tree is that file's copy (a build's, a
    // backup's): near the deleted file, or of the candidate's own name elsewhere.
    std::vector<std::size_t> chosen;
    for (const auto i : open) {
      if (best[i].candidate != nullptr) chosen.push_back(i);
    }
    if (chosen.empty()) return {};
    std::vector<std::string_view> chosen_paths;
    for (const auto i : chosen) chosen_paths.push_back(best[i].candidate->path);
    const auto mirrors = mirror_rivals(chosen_paths);
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const std::size_t i = chosen[k];
      auto closer = [&](const Fingerprint& rival) {
        return similarity(rival, *best[i].print) >= best[i].score;
      };
      bool vetoed = false;
      for (const auto r : rivals.by_folder.find(parent_folder(deleted_[i].here))->second) {
        if ((vetoed = closer(rivals.prints[r]))) break;
      }
      for (std::size_t m = 0; !vetoed && m < mirrors[k].size(); ++m) {
        auto bytes = reader.read(mirrors[k][m], kMaxSimilarBytes);
        if (bytes && bytes->size() <= kMaxSimilarBytes) vetoed = closer(Fingerprint(*bytes));
      }
      if (!vetoed) named_.insert(best[i].candidate->path);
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
  // A file in a dependency folder, with the length of its root.
  struct DependencyCandidate {
    std::string path;
    std::uint64_t size = 0;
    std::size_t root = 0;
  };

  // Of the files born since the start in dependency folders that bear no boilerplate name, those
  // below a root where they are few join the candidates, and elsewhere (an install) those named as
  // one of `open`'s deleted files was.
  void admit_dependency_candidates(const std::vector<std::size_t>& open) {
    if (open.empty()) return;
    std::unordered_map<std::string_view, std::size_t> per_root;
    for (const auto& file : dependency_candidates_) {
      ++per_root[std::string_view(file.path).substr(0, file.root)];
    }
    std::unordered_set<std::string_view> names;
    for (const auto i : open) names.insert(name_of(deleted_[i].here));
    for (const auto& file : dependency_candidates_) {
      const std::string_view root = std::string_view(file.path).substr(0, file.root);
      if (per_root[root] <= kFewDependencyFiles || names.contains(name_of(file.path))) {
        Candidate candidate{file.path, {}};
        candidate.info.stx_mode = S_IFREG;
        candidate.info.stx_size = file.size;
        similar_candidates_.push_back(std::move(candidate));
      }
    }
  }

  // Tracked files still in the tree, by folder: those nearest each of `open`'s deleted files in
  // the listing, in its folder, and in the folders above while it holds few.
  struct Rivals {
    std::vector<Fingerprint> prints;
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_folder;  // into prints
  };
  Rivals sample_rivals(const std::vector<std::size_t>& open, FolderReader& reader) const {
    Rivals rivals;
    std::map<std::string_view, std::size_t> read;  // into rivals.prints
    std::uint64_t bytes_read = 0;
    for (const auto i : open) {
      const std::string_view here = deleted_[i].here;
      auto [entry, added] = rivals.by_folder.try_emplace(std::string(parent_folder(here)));
      if (!added) continue;
      const auto at = static_cast<std::size_t>(
          std::lower_bound(tracked_.begin(), tracked_.end(), here) - tracked_.begin());
      std::vector<std::size_t> picked;
      for (std::string_view folder = entry->first;;) {
        pick_in_folder(folder, at, picked);
        if (picked.size() >= kFewRivals || folder.empty()) break;
        folder = parent_folder(folder);
      }
      for (const auto t : picked) {
        const std::string& path = tracked_[t];
        auto known = read.find(path);
        if (known == read.end()) {
          if (bytes_read >= kBlobBatchBytes || rivals.prints.size() >= kMaxRivals) continue;
          auto bytes = reader.read(path, kMaxSimilarBytes);
          if (!bytes || bytes->size() > kMaxSimilarBytes) continue;
          bytes_read += bytes->size();
          known = read.emplace(path, rivals.prints.size()).first;
          rivals.prints.emplace_back(*bytes);
        }
        entry->second.push_back(known->second);
      }
    }
    return rivals;
  }

  // Adds to `picked` (into tracked_) the files directly in `folder` that are still in the tree,
  // nearest the listing's position `at` first, up to kRivalsPerFolder in all.
  void pick_in_folder(std::string_view folder, std::size_t at,
                      std::vector<std::size_t>& picked) const {
    const std::string prefix = folder.empty() ? "" : std::string(folder) + '/';
    auto admit = [&](std::size_t t) {
      const std::string& path = tracked_[t];
      if (!path.starts_with(prefix)) return false;
      if (path.find('/', prefix.size()) == std::string::npos && !by_here_.contains(path) &&
          !own_file(path) && std::find(picked.begin(), picked.end(), t) == picked.end()) {
        picked.push_back(t);
      }
      return true;
    };
    bool below = at > 0;
    bool above = at < tracked_.size();
    std::size_t lo = at;
    std::size_t hi = at;
    for (std::size_t scanned = 0;
         (below || above) && scanned < kRivalScan && picked.size() < kRivalsPerFolder;) {
      if (above) {
        above = admit(hi) && ++hi < tracked_.size();
        ++scanned;
      }
      if (below && picked.size() < kRivalsPerFolder) {
        below = admit(--lo) && lo > 0;
        ++scanned;
      }
    }
  }

  // For each of `paths`, up to kMirrorRivals tracked files still in the tree that bear its name,
  // or its name without its last extension (`b.py` for `b.py.orig`), those that share the
  // longest ending with it first: the files a build or a backup copies there.
  std::vector<std::vector<std::string>> mirror_rivals(
      const std::vector<std::string_view>& paths) const {
    std::unordered_map<std::string_view, std::vector<std::size_t>> wanted;
    std::vector<std::string_view> stripped(paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) {
      const std::string_view name = paths[k].substr(paths[k].rfind('/') + 1);
      wanted[name].push_back(k);
      const auto dot = name.rfind('.');
      if (dot != std::string_view::npos && dot > 0) {
        wanted[name.substr(0, dot)].push_back(k);
        stripped[k] = paths[k].substr(0, paths[k].size() - (name.size() - dot));
      }
    }
    auto ending = [](std::string_view a, std::string_view b) {
      std::size_t n = 0;
      while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
      return n;
    };
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> found(paths.size());
    for (std::size_t t = 0; t < tracked_.size(); ++t) {
      const std::string& path = tracked_[t];
      const auto hit = wanted.find(std::string_view(path).substr(path.rfind('/') + 1));
      if (hit == wanted.end() || by_here_.contains(path) || own_file(path)) continue;
      for (const auto k : hit->second) {
        const std::size_t shared = std::max(ending(path, paths[k]), ending(path, stripped[k]));
        auto& list = found[k];
        if (std::any_of(list.begin(), list.end(), [&](const auto& f) { return f.second == t; })) {
          continue;
        }
        list.emplace_back(shared, t);
        std::sort(list.begin(), list.end(), std::greater<>());
        if (list.size() > kMirrorRivals) list.pop_back();
      }
    }
    std::vector<std::vector<std::string>> mirrors(paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) {
      for (const auto& [shared, t] : found[k]) mirrors[k].push_back(tracked_[t]);
    }
    return mirrors;
  }

  const MoveSearch& search_;
  const std::vector<std::string>& tracked_;  // in the index's order
  std::vector<Deleted> deleted_;
  std::map<std::string, std::size_t, std::less<>> by_here_;
  std::unordered_multimap<std::string, std::size_t> by_id_;
  std::set<std::uint64_t> file_sizes_;
  std::set<std::uint64_t> link_sizes_;
  std::set<std::size_t> found_;  // into deleted_
  std::vector<Candidate> similar_candidates_;
  std::vector<DependencyCandidate> dependency_candidates_;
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

  Matcher matcher(search, tracked, std::move(deleted));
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
