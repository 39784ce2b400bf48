#include "json/dump.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "json/string_text.hpp"

namespace quorl::json {
namespace {

// What each byte becomes inside a string: empty for itself. The escapes are those of
// nlohmann's serializer without ensure_ascii: the short forms, \u00xx in lower case for the
// other controls; DEL and everything above it stay as they are.
constexpr std::array<std::string_view, 128> kEscapes = [] {
  std::array<std::string_view, 128> escapes{};
  constexpr std::string_view kControls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (std::size_t c = 0; c < 32; ++c) escapes[c] = kControls[c];
  escapes['"'] = "\\\"";
  escapes['\\'] = "\\\\";
  return escapes;
}();

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

void append_escaped_valid(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    out.append(kEscapes[c]);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// High bit set in the bytes of `word` below `limit` (at most 128); past the lowest such byte
// there may be false marks, so only the lowest is to be used.
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint8_t limit) {
  return (word - kOnes * limit) & ~word & kHighBits;
}

// Marks the bytes escaped inside a string; the lowest mark is the first such byte.
constexpr std::uint64_t escaped_bytes(std::uint64_t word) {
  return bytes_below(word, 0x20) | bytes_below(word ^ (kOnes * '"'), 1) |
         bytes_below(word ^ (kOnes * '\\'), 1);
}

}  // namespace

bool consume_quoted(std::string_view& written, std::string_view text) {
  // Eight bytes at a time where both sides agree and nothing needs escaping. No UTF-8 check:
  // `written` is valid UTF-8, so a text matching it byte for byte outside escapes is as well.
  const std::string_view rest = written;
  if (!rest.starts_with('"')) return false;
  std::size_t j = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size() && j + 8 <= rest.size()) {
      std::uint64_t ours = 0;
      std::uint64_t theirs = 0;
      std::memcpy(&ours, text.data() + i, 8);
      std::memcpy(&theirs, rest.data() + j, 8);
      const std::uint64_t stops = (ours ^ theirs) | escaped_bytes(ours);
      if (stops == 0) {
        i += 8;
        j += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        // The bytes before the first difference or escape agree; the loop below takes that one.
        const auto same = static_cast<std::size_t>(std::countr_zero(stops) / 8);
        i += same;
        j += same;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (needs_escape(c)) {
      const std::string_view escape = kEscapes[c];
      if (rest.size() - j < escape.size()) return false;
      for (char e : escape) {
        if (rest[j++] != e) return false;
      }
    } else {
      if (j >= rest.size() || rest[j] != text[i]) return false;
      ++j;
    }
    ++i;
  }
  if (j >= rest.size() || rest[j] != '"') return false;
  written.remove_prefix(j + 1);
  return true;
}

void append_quoted(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    // The serializer's own replacement of invalid bytes, kept exactly.
    out += dump(Value(std::string(text)));
    return;
  }
  out.push_back('"');
  append_escaped_valid(out, text);
  out.push_back('"');
}

}  // namespace quorl::json
