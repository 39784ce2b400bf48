#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "modules/agents/tools/file_read_cache.hpp"

namespace korvane::agents::tools {

// Blocking file helpers of the file tools. Errors are the system's error text
// ("... (os error N)").

// stat(2), following symbolic links.
tl::expected<struct stat, std::string> stat_following(const std::filesystem::path& path);
ModifiedTime modified_time(const struct stat& info);

tl::expected<std::string, std::string> read_bytes(const std::filesystem::path& path);
// The whole file, which must be UTF-8; otherwise "stream did not contain valid UTF-8".
tl::expected<std::string, std::string> read_utf8(const std::filesystem::path& path);
// Creates the file or replaces its content.
tl::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                            std::string_view bytes);

}  // namespace korvane::agents::tools
