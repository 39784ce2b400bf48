/*
 * Looks at files below one directory descriptor, held for the life of the object, so that lookups
 * do not depend on the directory's absolute path. Questions about a name itself open its parent
 * folder first and then make one system call on the last component without following it. Reading a
 * file or a folder's entries opens the whole path beneath the root instead. Failures after the
 * root is open come back as an empty result, without a reason.
 */
#include "patch/work_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "files/beneath.hpp"
#include "files/file_io.hpp"
#include "process/os_error.hpp"

namespace korvane::patch {
namespace {

namespace fs = std::filesystem;

// Without this, "a/b/" would split into folder "a/b" and an empty name; trimmed, it gives "a" and
// "b".
std::string_view without_trailing_slash(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

tl::expected<WorkTree, std::string> WorkTree::open(const fs::path& repo) {
  // O_PATH is enough for a descriptor that only serves as the starting point of other calls, and
  // needs no read permission on the directory.
  const int fd = ::open(repo.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return tl::unexpected("cannot open " + repo.string() + ": " + process::os_error_text(errno));
  return WorkTree(process::Fd(fd));
}

template <typename Look>
bool WorkTree::at_folder_of(std::string_view relative, Look look) const {
  relative = without_trailing_slash(relative);
  // The root itself ("" or "/") has no name to look up, so it counts as not found.
  if (relative.empty()) return false;
  const auto slash = relative.rfind('/');
  // A name in the run's directory itself needs no walk.
  if (slash == std::string_view::npos) return look(root_.get(), std::string(relative).c_str());
  auto folder =
      files::open_beneath(root_.get(), fs::path(relative.substr(0, slash)), O_PATH | O_DIRECTORY);
  // The folder closes on return, so `look` must not keep the descriptor. The name is copied
  // because a string_view has no terminating NUL to rely on.
  return folder && look(folder->get(), std::string(relative.substr(slash + 1)).c_str());
}

std::optional<struct stat> WorkTree::look(std::string_view relative) const {
  struct stat info {};
  if (!at_folder_of(relative, [&](int folder, const char* name) {
        return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
      })) {
    return std::nullopt;
  }
  return info;
}

std::optional<struct statx> WorkTree::look_closely(std::string_view relative) const {
  struct statx info {};
  if (!at_folder_of(relative, [&](int folder, const char* name) {
        // The mask is a request: a file system without birth times still succeeds, so stx_mask
        // must be checked before stx_btime is used.
        return ::statx(folder, name, AT_SYMLINK_NOFOLLOW, kCloseLook, &info) == 0;
      })) {
    return std::nullopt;
  }
  return info;
}

std::optional<std::string> WorkTree::read_link(std::string_view relative) const {
  std::string target;
  if (!at_folder_of(relative, [&](int folder, const char* name) {
        std::string buffer(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(folder, name, buffer.data(), buffer.size());
        // readlinkat cuts a long target without an error, so a full buffer may hold only part of
        // it and is refused. A name that is no link fails with n below 0.
        if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return false;
        target.assign(buffer.data(), static_cast<std::size_t>(n));
        return true;
      })) {
    return std::nullopt;
  }
  return target;
}

std::optional<std::string> WorkTree::read_regular(std::string_view relative,
                                                  std::uintmax_t limit) const {
  // Non-blocking: a FIFO put where the file was must not hold the step.
  auto file = files::open_beneath(root_.get(), fs::path(relative), O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat info {};
  // The type is asked of the open descriptor, not the path, so it is that of the very file read
  // next, even if the name is replaced meanwhile.
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto read = files::read_fd(file->get(), limit);
  if (!read) return std::nullopt;
  return std::move(*read);
}

process::Fd WorkTree::open_folder(std::string_view relative) const {
  relative = without_trailing_slash(relative);
  // Unlike the O_PATH folders above, this one must be readable, since its entries are to be
  // listed.
  auto folder = files::open_beneath(root_.get(), fs::path(relative), O_RDONLY | O_DIRECTORY);
  if (!folder) return {};
  return std::move(*folder);
}

}  // namespace korvane::patch
