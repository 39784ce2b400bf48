#pragma once

// The run's tree as the patch step looks at it: from an open descriptor of the run's directory,
// no symbolic link followed in any component. A path beyond a link is no file of the tree (git
// holds it as gone), and a path whose absolute form is longer than one system call takes is
// still found.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "process/fd.hpp"

namespace korvane::patch {

// What a close look at a file asks of statx: its type, size, times and identity.
inline constexpr unsigned kCloseLook = STATX_BASIC_STATS | STATX_BTIME;

class WorkTree {
 public:
  // "cannot open {repo}: {os error}"
  static tl::expected<WorkTree, std::string> open(const std::filesystem::path& repo);

  // What lstat says of `relative`, the last component itself; none when it is not there, lies
  // beyond a link or cannot be looked at.
  std::optional<struct stat> look(std::string_view relative) const;

  // The bytes of the regular file `relative` up to `limit` (one more byte is read, so a larger
  // file shows as such); none when it is no regular file reached without a link.
  std::optional<std::string> read_regular(std::string_view relative, std::uintmax_t limit) const;

  // What statx says of `relative` itself, its birth time asked for.
  std::optional<struct statx> look_closely(std::string_view relative) const;

  // The target of the symbolic link `relative`; none when it is no link reached without another.
  std::optional<std::string> read_link(std::string_view relative) const;

  // The folder `relative` ("" or with or without its trailing slash) opened for reading its
  // entries; an empty descriptor when it is no folder reached without a link.
  process::Fd open_folder(std::string_view relative) const;

 private:
  explicit WorkTree(process::Fd root) : root_(std::move(root)) {}

  // `look`(folder descriptor, name) on the last component of `relative`, its folders opened
  // through no link; false when they cannot be.
  template <typename Look>
  bool at_folder_of(std::string_view relative, Look look) const;

  process::Fd root_;
};

// The folders of paths that come folder by folder (as git lists them), each opened once while
// its paths come in a row.
class FolderCursor {
 public:
  explicit FolderCursor(const WorkTree& tree) : tree_(tree) {}

  // The open folder of `path` and `path`'s name in it; none when the folder is no folder reached
  // without a link.
  std::optional<std::pair<int, std::string>> at(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? "." : path.substr(0, slash);
    if (folder != folder_name_) {
      folder_name_ = std::string(folder);
      folder_ = tree_.open_folder(folder);
    }
    if (!folder_) return std::nullopt;
    return std::pair<int, std::string>(
        folder_.get(),
        std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)));
  }

 private:
  const WorkTree& tree_;
  std::string folder_name_ = "\x01";  // no folder's name
  process::Fd folder_;
};

}  // namespace korvane::patch
