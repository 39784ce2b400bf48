#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "json/value.hpp"

namespace korvane::agents::tools {

// Results longer than this many characters (Unicode scalar values) go into a file.
inline constexpr std::size_t kMaxInlineResultChars = 16000;

// Writes `text` to "{root}/.korvaneos/output/{secs}-{tool}-{8 hex}.txt", creating the
// directory; no link below the root is followed on the way. Gives the file's path or the
// failure text. Blocking.
tl::expected<std::filesystem::path, std::string> spill_to_file(const std::filesystem::path& root,
                                                               std::string_view tool_name,
                                                               std::string_view text);

// The spill rule: `text` itself when it is short enough, otherwise the sentence naming the
// spill file; the failure text when the spill fails.
tl::expected<std::string, std::string> spill_if_long(const std::filesystem::path& root,
                                                     std::string_view tool_name, std::string text);

// The spill rule for a result that is a JSON record: its compact text when that is short enough,
// otherwise the sentence naming the spill file, which holds the record indented, one member to a
// line, so that read_file can page through it.
tl::expected<std::string, std::string> spill_json_if_long(const std::filesystem::path& root,
                                                          std::string_view tool_name,
                                                          const quorl::json::Value& record);

}  // namespace korvane::agents::tools
