/*
 * Trims and splits UTF-8 text by decoding one character at a time in space_at, which both public
 * functions rely on. The results are views into the caller's text, so that text must outlive them.
 */
#include "modules/settings/providers/unicode_trim.hpp"

#include <cstddef>
#include <cstdint>

namespace korvane::settings::providers {
namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  // Leads 0xC0 and 0xC1 could only start overlong forms and are left out. The bytes C2 A0 decode
  // to (2 << 6) | 0x20 = 0xA0, a space of length 2.
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size()) {
    return is_white_space(((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu)) &&
                   (byte(i + 1) & 0xC0) == 0x80
               ? 2
               : 0;
  }
  if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size() && (byte(i + 1) & 0xC0) == 0x80 &&
      (byte(i + 2) & 0xC0) == 0x80) {
    const std::uint32_t cp =
        ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    // The lower bound rejects overlong forms: E0 82 A0 would otherwise decode to 0xA0 and pass as
    // a space.
    return cp >= 0x800 && is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most 3 bytes for any white space).
    std::size_t start = end - 1;
    while (start > begin && end - start < 3 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    // The length must cover the whole step back: for a blank followed by a stray 0x80, space_at
    // gives 1 against 2, so the stray byte stays.
    if (space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n == 0) {
      // Stepping by one byte inside a longer character is harmless, because space_at gives 0 for a
      // continuation byte.
      ++i;
      continue;
    }
    // Adjacent spaces leave i equal to start, so no empty word is added.
    if (i > start) words.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

}  // namespace korvane::settings::providers
