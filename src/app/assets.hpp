#pragma once

// The embedded front end: Brotli-compressed files under their keys ("/index.html") with the
// content-security hashes of the page's inline scripts. The bodies, keys and hashes stay in the
// program's constant data; only a looked-up body is decompressed, into a fresh buffer.
// This program never serves the front end; the shell's context carries it all the same.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::app {

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> body;  // compressed
};

// The provider's data: the table (sorted by key), the hashes of every page's inline scripts and
// the hashes of single pages (none here).
struct EmbeddedAssets {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> global_hashes;
  std::map<std::string, std::vector<std::string_view>, std::less<>> page_hashes;
};

// The compiled-in front end.
EmbeddedAssets embedded_assets();

class AssetProvider {
 public:
  AssetProvider() = default;
  explicit AssetProvider(EmbeddedAssets data) : data_(std::move(data)) {}

  // The decompressed body stored under exactly `key`; nothing for an unknown key or a body that
  // does not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // Every entry, bodies still compressed, in the table's order.
  std::span<const AssetEntry> iterate() const { return data_.entries; }
  // The global hashes, then those of the page `key`.
  std::vector<std::string_view> csp_hashes(std::string_view key) const;

 private:
  EmbeddedAssets data_;
};

// Decodes one whole Brotli stream; nothing when it is malformed or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> body);

namespace detail {
// Written when the program is built (embed_frontend).
std::span<const AssetEntry> embedded_entries();
std::span<const std::string_view> embedded_script_hashes();
}  // namespace detail

}  // namespace korvane::app
