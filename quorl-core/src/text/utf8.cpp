/*
 * Decodes, checks, repairs and writes UTF-8. decode_utf8() holds the rules for what is well
 * formed, and the validity check, the sequence length and the repair all rest on it.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorl::text {

// Decodes the character at `at`, which must be less than text.size(). `at` moves forward by at
// least one byte even on failure, so loops over broken text still end.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length;
  char32_t code_point;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    ++at;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool fits = at + i < text.size() && byte(at + i) >= (i == 1 ? low : 0x80) &&
                      byte(at + i) <= (i == 1 ? high : 0xBF);
    if (!fits) {
      // Skips just the bytes that fitted: in E2 82 41 it moves by 2, and 41 is then read as "A".
      at += i;
      return std::nullopt;
    }
    // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  at += length;
  return code_point;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, the bulk of most texts, are checked eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII, which the decoder below handles.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == text.size()) break;
    if (!decode_utf8(text, i)) return false;
  }
  return true;
}

// Length in bytes of the character at `at`, or 0 if it is malformed; the caller's position is
// unchanged.
std::size_t valid_utf8_sequence(std::string_view text, std::size_t at) {
  std::size_t end = at;
  return decode_utf8(text, end) ? end - at : 0;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (decode_utf8(text, i)) {
      out.append(text.substr(start, i - start));
    } else {
      // U+FFFD, one for each failed decode, so E2 82 41 becomes one replacement and "A".
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

// Picks the shortest form by range; c is not checked for surrogates or an upper limit.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx): "é" has two bytes and counts
  // once.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace quorl::text
