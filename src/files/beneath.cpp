#include "files/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace korvane::files {

namespace {

namespace fs = std::filesystem;
using process::Fd;

// Set once openat2 turned out to be missing (old kernel, or a filter that refuses it).
std::atomic<bool> openat2_missing{false};

// The components of `relative` without "." and empty ones; EXDEV for ".." or an absolute path.
tl::expected<std::vector<std::string>, int> components(const fs::path& relative) {
  if (relative.has_root_path()) return tl::unexpected(EXDEV);
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return tl::unexpected(EXDEV);
    parts.push_back(part.native());
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out = parts.empty() ? "." : parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out += "/" + parts[i];
  return out;
}

tl::expected<Fd, int> open_at(int dir, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return tl::unexpected(errno);
  }
}

// ENOSYS when the kernel cannot do it.
tl::expected<Fd, int> open_with_openat2(int dir, const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN: a concurrent rename made the kernel unsure of the lookup; it asks for a retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return tl::unexpected(errno);
  }
}

// One folder step of the walk. A link where a folder was expected is ELOOP, as openat2 says.
tl::expected<Fd, int> open_folder_step(int dir, const std::string& name, bool create) {
  auto folder = open_at(dir, name, O_PATH | O_DIRECTORY, 0);
  if (!folder && folder.error() == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return tl::unexpected(errno);
    folder = open_at(dir, name, O_PATH | O_DIRECTORY, 0);
  }
  if (!folder && folder.error() == ENOTDIR) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      return tl::unexpected(ELOOP);
    }
  }
  return folder;
}

// Every component but the last as a folder (created when `create`); then `last` opens the last.
template <typename Last>
tl::expected<Fd, int> walk(int dir, const std::vector<std::string>& parts, bool create, Last last) {
  if (parts.empty()) return last(dir, std::string("."));
  Fd current;
  int at = dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_folder_step(at, parts[i], create);
    if (!next) return next;
    current = std::move(*next);
    at = current.get();
  }
  return last(at, parts.back());
}

}  // namespace

tl::expected<Fd, int> open_beneath(int dir, const fs::path& relative, int flags, mode_t mode,
                                   BeneathResolve how) {
  auto parts = components(relative);
  if (!parts) return tl::unexpected(parts.error());
  if (how == BeneathResolve::kAuto && !openat2_missing.load(std::memory_order_relaxed)) {
    auto opened = open_with_openat2(dir, joined(*parts), flags, mode);
    if (opened || (opened.error() != ENOSYS && opened.error() != EPERM)) return opened;
    if (opened.error() == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
  }
  return walk(dir, *parts, false,
              [&](int at, const std::string& name) { return open_at(at, name, flags, mode); });
}

tl::expected<Fd, int> make_folders_beneath(int dir, const fs::path& relative, BeneathResolve how) {
  // Nearly always every folder exists already: one open settles it. Otherwise the walk makes
  // what is missing, and tells a link (ELOOP) from a file (ENOTDIR) where a folder should be.
  auto existing = open_beneath(dir, relative, O_PATH | O_DIRECTORY, 0, how);
  if (existing || (existing.error() != ENOENT && existing.error() != ENOTDIR)) return existing;
  auto parts = components(relative);
  if (!parts) return tl::unexpected(parts.error());
  return walk(dir, *parts, true,
              [](int at, const std::string& name) { return open_folder_step(at, name, true); });
}

}  // namespace korvane::files
