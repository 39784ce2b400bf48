/*
 * Converts between absolute paths and file URIs, and rewrites a URI through both conversions so
 * that different spellings of one file compare equal.
 */
#include "modules/lsp/file_uri.hpp"

#include "text/ascii.hpp"
#include "text/percent.hpp"

namespace korvane::lsp {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> file_uri_from_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.empty() || native.front() != '/') return std::nullopt;
  return "file://" + quorl::text::percent_encode(native, quorl::text::SpaceAs::kPercent20, "/");
}

std::optional<std::filesystem::path> file_path_from_uri(std::string_view uri) {
  if (!quorl::text::starts_with_ignoring_ascii_case(uri, "file://")) return std::nullopt;
  std::string_view rest = uri.substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  if (!authority.empty() && authority != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  // A query or fragment is not part of the path.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  // Decoding comes after the cut, so an escaped %3F stays in the path as a question mark.
  std::string path;
  path.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // A percent sign without two hex digits after it is kept literally: "%41" becomes "A", "%4"
    // stays "%4".
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
        hex_value(encoded[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2])));
      i += 2;
    } else {
      path.push_back(encoded[i]);
    }
  }
  return std::filesystem::path(std::move(path));
}

std::string normalize_file_uri(std::string_view uri) {
  if (auto path = file_path_from_uri(uri)) {
    if (auto normal = file_uri_from_path(*path)) return *normal;
  }
  return std::string(uri);
}

}  // namespace korvane::lsp
