#include "files/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/uuid.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"
#include "text/utf8.hpp"

namespace korvane::files {

namespace {

tl::unexpected<std::string> os_failure(int err) {
  return tl::unexpected(process::os_error_text(err));
}

tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return tl::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A fresh name for a temporary file: hidden, and short enough beside any name.
std::string temporary_name() {
  std::string id = base::random_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return fmt::format(".korvane-{}.tmp", id.substr(0, 16));
}

}  // namespace

tl::expected<struct stat, std::string> stat_fd(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return os_failure(errno);
  return info;
}

tl::expected<struct stat, std::string> stat_following(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_failure(errno);
  return info;
}

tl::expected<std::string, std::string> read_utf8(const std::filesystem::path& path) {
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  return read_utf8_fd(fd.get());
}

ModifiedTime modified_time(const struct stat& info) {
  return ModifiedTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                      static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
}

tl::expected<std::string, std::string> read_fd(int fd, std::optional<std::uint64_t> limit) {
  // Sized from the file, with one byte more so that the end shows without growing; a file
  // that changes meanwhile, or is not regular, grows the text as it comes.
  constexpr std::size_t kStep = 64 * 1024;
  std::size_t size = kStep;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
    size = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size) + 1,
                                limit ? *limit + 1 : std::numeric_limits<std::uint64_t>::max()));
  }
  std::string content;
  content.resize(std::max<std::size_t>(size, 1));
  std::size_t filled = 0;
  for (;;) {
    if (limit && filled > *limit) break;
    if (filled == content.size()) content.resize(content.size() + std::max(content.size(), kStep));
    std::size_t want = content.size() - filled;
    if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit + 1 - filled));
    ssize_t n = ::read(fd, content.data() + filled, want);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return os_failure(errno);
    }
  }
  content.resize(filled);
  return content;
}

tl::expected<std::string, std::string> read_utf8_fd(int fd) {
  auto bytes = read_fd(fd);
  if (bytes && !quorl::text::is_valid_utf8(*bytes)) {
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return bytes;
}

tl::expected<struct stat, std::string> replace_file(int folder, const std::string& name,
                                                    std::string_view bytes,
                                                    const struct stat* replaced) {
  std::string temp;
  process::Fd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temp = temporary_name();
    fd.reset(
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && (errno != EEXIST || attempt == 8)) return os_failure(errno);
  }
  auto failed = [&](std::string error) -> tl::unexpected<std::string> {
    fd.reset();
    ::unlinkat(folder, temp.c_str(), 0);
    return tl::unexpected(std::move(error));
  };
  if (auto written = write_all(fd.get(), bytes); !written) return failed(written.error());
  if (replaced != nullptr) {
    // The owner first: changing it may clear the set-id bits that the mode then restores. Only
    // a privileged process can give a file away; anyone else keeps the new file as their own.
    if ((replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid()) &&
        ::fchown(fd.get(), replaced->st_uid, replaced->st_gid) != 0 && errno != EPERM) {
      return failed(process::os_error_text(errno));
    }
    if (::fchmod(fd.get(), replaced->st_mode & 07777) != 0) {
      return failed(process::os_error_text(errno));
    }
  }
  if (::fsync(fd.get()) != 0) return failed(process::os_error_text(errno));
  auto info = stat_fd(fd.get());
  if (!info) return failed(info.error());
  // Closing reports what a file system could only find out now (a full quota on NFS).
  if (::close(fd.release()) != 0) return failed(process::os_error_text(errno));
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    return failed(process::os_error_text(errno));
  }
  return info;
}

}  // namespace korvane::files
