#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace korvane::files {

// A file's modification time as seconds and nanoseconds since the Unix epoch; zero when the
// file system gives none.
struct ModifiedTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const ModifiedTime&, const ModifiedTime&) = default;
};

// Blocking file helpers of the file tools, on descriptors that the sandbox opened. Errors are
// the system's error text ("... (os error N)").

inline constexpr std::string_view kNotRegularFile = "path is not a regular file";

tl::expected<struct stat, std::string> stat_fd(int fd);
// By name, for files that no tool call named (the source walk of symbol indexing): stat(2)
// following links, and the whole file as UTF-8.
tl::expected<struct stat, std::string> stat_following(const std::filesystem::path& path);
tl::expected<std::string, std::string> read_utf8(const std::filesystem::path& path);
ModifiedTime modified_time(const struct stat& info);

// Everything readable from fd; with a limit, reading stops after limit + 1 bytes, so a longer
// result says that the file is larger than the limit.
tl::expected<std::string, std::string> read_fd(int fd,
                                               std::optional<std::uint64_t> limit = std::nullopt);
// The whole file, which must be UTF-8; otherwise "stream did not contain valid UTF-8".
tl::expected<std::string, std::string> read_utf8_fd(int fd);

// Makes the entry `name` of `folder` (a descriptor) hold exactly `bytes`, or leaves it as it
// was: the bytes go into a new temporary file beside it, which takes the owner and permission
// bits of `replaced` (the file being replaced, if any), is flushed to disk and then renamed over
// `name`. On failure the temporary file is removed. Gives the new file's metadata.
tl::expected<struct stat, std::string> replace_file(int folder, const std::string& name,
                                                    std::string_view bytes,
                                                    const struct stat* replaced);

}  // namespace korvane::files
