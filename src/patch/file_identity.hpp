#pragma once

// Which file a name holds, as the file system tells one file from another: its device, its inode
// and the moment it was born, to the nanosecond. A move keeps all three; a file replaced by a
// rename, a copy or a new file given a freed inode does not. Taken from the tree itself, never
// from the index's stat data, which a copied or unpacked repository, `read-tree` or `stash` leave
// stale.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::patch {

class WorkTree;

struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t born_sec = 0;
  std::uint32_t born_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity statx gave; none where the file system keeps no birth time, as an inode alone
// may have been given to a file made since.
std::optional<FileIdentity> identity_of(const struct statx& info);

// The identities of the files tracked when the run started, by their path then.
class StartIdentities {
 public:
  StartIdentities() = default;

  // Looks at each of `listing`'s NUL-separated paths (relative to `tree`'s directory; a file, or
  // a symbolic link itself), each folder opened once however its files are ordered. Paths that
  // are not there, or whose file system keeps no birth times, are left out.
  static std::shared_ptr<const StartIdentities> take(const WorkTree& tree, std::string listing);

  // The path the file with `identity` had when the run started, if it was tracked then.
  std::optional<std::string_view> path_of(const FileIdentity& identity) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    FileIdentity identity;
    std::uint32_t name_at = 0;  // into names_
  };
  std::string names_;
  std::vector<Entry> entries_;  // by inode
};

}  // namespace korvane::patch
