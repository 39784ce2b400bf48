#pragma once
// File URIs as language servers expect them, and back.
//
// Servers (most of them through the same URI library) re-encode the URIs they are given, so a
// URI sent as "file:///a+b/x.py" may come back as "file:///a%2Bb/x.py". Every URI that is used
// as a key is therefore brought into one form with normalize_file_uri first.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::lsp {

// "file://" followed by the absolute path, every byte other than ASCII letters, digits,
// "-._~" and "/" percent-encoded (upper-case hex). None for a relative path.
std::optional<std::string> file_uri_from_path(const std::filesystem::path& path);

// The absolute path of a "file" URI with an empty or "localhost" authority; none otherwise.
std::optional<std::filesystem::path> file_path_from_uri(std::string_view uri);

// The one form of a file URI used for lookups; other URIs are returned unchanged.
std::string normalize_file_uri(std::string_view uri);

}  // namespace korvane::lsp
