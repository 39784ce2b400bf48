/*
 * Wraps the POSIX stat, open, read and write calls so that failures come back as error text
 * instead of errno. Descriptors are held by process::Fd, and nothing is kept between calls.
 * read_utf8 builds on read_bytes and adds only the encoding check.
 */
#include "modules/agents/tools/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "modules/agents/tools/text.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"

namespace korvane::agents::tools {

namespace {

tl::unexpected<std::string> os_failure(int err) {
  return tl::unexpected(process::os_error_text(err));
}

}  // namespace

tl::expected<struct stat, std::string> stat_following(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_failure(errno);
  return info;
}

ModifiedTime modified_time(const struct stat& info) {
  return ModifiedTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                      static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
}

tl::expected<std::string, std::string> read_bytes(const std::filesystem::path& path) {
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    // Reads until end of file instead of trusting a size from stat, so a file that grows meanwhile
    // is still read to its end. A read interrupted by a signal (EINTR) is repeated.
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return os_failure(errno);
    }
  }
}

tl::expected<std::string, std::string> read_utf8(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  // A failed read skips the check and its own error is returned unchanged.
  if (bytes && !is_valid_utf8(*bytes)) {
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return bytes;
}

tl::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                            std::string_view bytes) {
  // O_TRUNC empties an existing file at open, before the first write. The mode matters only on
  // creation and is reduced by the umask.
  process::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return os_failure(errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // write may take fewer bytes than offered: if 4096 of 10000 are accepted, the next round
    // offers the remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace korvane::agents::tools
