/*
 * Looks up embedded files by key in a sorted table and unpacks them on demand. AssetProvider::get
 * finds an entry by binary search and hands its compressed body to brotli_decompress, which gives
 * back a new buffer, so repeated lookups decode again and share no state.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace korvane::app {

EmbeddedAssets embedded_assets() {
  return EmbeddedAssets{detail::embedded_entries(), detail::embedded_script_hashes(), {}};
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> body) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // The first size is a guess of four times the input, at least 256 bytes: a 100-byte body starts
  // with 400 and grows to 800, then 1600.
  std::vector<std::uint8_t> out(std::max<std::size_t>(body.size() * 4, 256));
  std::size_t avail_in = body.size();
  const std::uint8_t* next_in = body.data();
  std::size_t written = 0;
  for (;;) {
    // Recomputed on each pass, because the resize below may move the buffer. The decoder state,
    // next_in and avail_in carry over, so decoding resumes where it stopped.
    std::size_t avail_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream make the body malformed.
        if (avail_in != 0) return std::nullopt;
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole body was given: truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view key) const {
  const auto entries = data_.entries;
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), key,
                       [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  // lower_bound gives the first key not less than the one asked for, which may be a different key,
  // so equality is still checked.
  if (it == entries.end() || it->key != key) return std::nullopt;
  return brotli_decompress(it->body);
}

std::vector<std::string_view> AssetProvider::csp_hashes(std::string_view key) const {
  std::vector<std::string_view> hashes(data_.global_hashes.begin(), data_.global_hashes.end());
  if (const auto page = data_.page_hashes.find(key); page != data_.page_hashes.end()) {
    hashes.insert(hashes.end(), page->second.begin(), page->second.end());
  }
  return hashes;
}

}  // namespace korvane::app
