#pragma once
// Which folders below a project root hold files git tracks. The source walks leave out the
// folders kSkippedDirNames names (build output, dependencies) unless git tracks files in them,
// and a large tree has many: git is asked about all of them at once, on the first question, and
// asked again only once its index has changed (a commit, an add, a checkout). Outside a
// repository nothing is tracked.
//
// Thread-safe; the lock is held while git runs, so concurrent first questions ask git once.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvane::lsp {

class TrackedFolders {
 public:
  explicit TrackedFolders(std::filesystem::path root);

  // Whether git tracks a file anywhere below the folder, given relative to the root with "/"
  // separators, whose own name is one of kSkippedDirNames.
  bool holds_tracked_files(std::string_view relative_dir);

 private:
  // What tells one version of the index file from another: it is replaced, never rewritten in
  // place.
  struct IndexStamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    off_t size = 0;
    friend bool operator==(const IndexStamp& a, const IndexStamp& b) {
      return a.device == b.device && a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
             a.modified.tv_nsec == b.modified.tv_nsec && a.size == b.size;
    }
  };
  std::optional<IndexStamp> index_stamp() const;
  void ask_git_locked();

  const std::filesystem::path root_;
  std::mutex mutex_;
  bool asked_ = false;
  std::optional<std::filesystem::path> index_;  // git's index file; none outside a repository
  std::optional<IndexStamp> stamp_;             // of the index the answer came from
  std::set<std::string, std::less<>> folders_;  // every folder above a listed file
};

}  // namespace korvane::lsp
