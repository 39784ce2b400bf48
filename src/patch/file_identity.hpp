#pragma once

// Which file a name holds, as the file system tells one file from another: its device, its inode
// and the moment it was born, to the nanosecond. A move keeps all three; a file replaced by a
// rename, a copy or a new file given a freed inode does not. Taken from the tree itself, never
// from the index's stat data, which a copied or unpacked repository, `read-tree` or `stash` leave
// stale.

#include <sys/stat.h>

#include <chrono>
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

// What a write changes of a file. A file whose stamp is the same before and after its bytes are
// read held those bytes all along: no write leaves its change time as it was, and none can set it
// back.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  bool operator==(const FileStamp&) const = default;
};

// What statx is asked for a stamp.
inline constexpr unsigned kStampLook =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

// The stamp statx gave; none where it left a part of it out.
std::optional<FileStamp> stamp_of(const struct statx& info);

class StartIdentities;

// The stamps of the files tracked when the run started, by their path then.
class StartStamps {
 public:
  // The stamp `path` had; none when it was not there or not looked at.
  std::optional<FileStamp> of(std::string_view path) const;
  // When the look at the first file began, by the clock files are stamped with.
  std::chrono::system_clock::time_point began() const { return began_; }

 private:
  friend class StartIdentities;
  std::shared_ptr<const StartIdentities> names_;
  std::vector<std::pair<std::uint32_t, FileStamp>> stamps_;  // name offsets, in listing order
  std::chrono::system_clock::time_point began_;
};

// The identities of the files tracked when the run started, by their path then.
class StartIdentities {
 public:
  StartIdentities() = default;

  // Looks at each of `listing`'s NUL-separated paths (relative to `tree`'s directory; a file, or
  // a symbolic link itself), each folder opened once however its files are ordered. Paths that
  // are not there, or whose file system keeps no birth times, are left out. With `stamps`, each
  // path's stamp is kept there too, from the same look.
  static std::shared_ptr<const StartIdentities> take(const WorkTree& tree, std::string listing,
                                                     StartStamps* stamps = nullptr);

  // The path the file with `identity` had when the run started, if it was tracked then.
  std::optional<std::string_view> path_of(const FileIdentity& identity) const;

  std::size_t size() const { return entries_.size(); }

 private:
  friend class StartStamps;
  std::string_view name_at(std::uint32_t at) const;

  struct Entry {
    FileIdentity identity;
    std::uint32_t name_at = 0;  // into names_
  };
  std::string names_;
  std::vector<Entry> entries_;  // by inode
};

}  // namespace korvane::patch
