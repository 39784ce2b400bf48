/*
 * Scans JSON forward in its common spellings and answers false where a full reader would make an
 * error. False can mean invalid text or just a form not handled here, such as an exponent or a
 * long number. The cursor may then stand in the middle of a token and outputs may be partly
 * filled, so scanning cannot simply go on from there. skip_value picks a reader by first byte and
 * passes itself to object and array for nested values.
 */
#include "json/plain_scanner.hpp"

#include <cstdint>
#include <cstring>

#include "text/utf8.hpp"

namespace quorl::json {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether none of the eight bytes of `word` ends a string's plain run: each is printable ASCII
// other than the quote and the backslash. (Each test may also flag bytes above a flagged one,
// never a word without one.)
bool plain_word(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Multiplying kOnes by a byte repeats it eight times, so the XOR turns each quote into 00. Then
  // (x - 01) & ~x sets the top bit for 00, while an A gives 63 and leaves it clear.
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  // The bare word flags bytes from 0x80 up. Subtracting 0x20 flags control characters: 1F - 20
  // wraps to FF, and ~1F keeps its top bit.
  const std::uint64_t stops = (word | ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                               ((backslash - kOnes) & ~backslash)) &
                              kHighs;
  return stops == 0;
}

}  // namespace

bool PlainScanner::literal(std::string_view word) {
  ws();
  // A mismatch leaves the word unread, which lets boolean try "false" after "true". The byte after
  // the word is not checked.
  if (s_.substr(i_, word.size()) != word) return false;
  i_ += word.size();
  return true;
}

bool PlainScanner::null() { return literal("null"); }

bool PlainScanner::boolean(bool& out) {
  if (literal("true")) {
    out = true;
    return true;
  }
  if (literal("false")) {
    out = false;
    return true;
  }
  return false;
}

// The key is a view into the scanned text, so nothing is copied. Escaped and non-ASCII keys give
// false even when they are valid JSON.
bool PlainScanner::plain_key(std::string_view& key) {
  if (!at('"')) return false;
  const std::size_t start = ++i_;
  while (i_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      key = s_.substr(start, i_ - start);
      ++i_;
      return true;
    }
    if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    ++i_;
  }
  return false;
}

// The cursor moves only once all four digits have been accepted.
bool PlainScanner::hex4(unsigned& value) {
  if (s_.size() - i_ < 4) return false;
  value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex(s_[i_ + k]);
    if (d < 0) return false;
    value = value * 16 + static_cast<unsigned>(d);
  }
  i_ += 4;
  return true;
}

// Alternates between a plain run and one escape until the closing quote. With a null out the
// string is checked but not stored.
bool PlainScanner::string(std::string* out) {
  if (!at('"')) return false;
  ++i_;
  for (;;) {
    // The run up to the next quote, backslash or control character, checked as UTF-8 on the
    // way: printable ASCII eight bytes at a time, other bytes one character at a time.
    std::size_t end = i_;
    while (end < s_.size()) {
      if (s_.size() - end >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s_.data() + end, 8);
        // A flagged word falls through to the single-byte path, which advances one character or
        // finds the stop, and then the eight-byte test is tried again.
        if (plain_word(word)) {
          end += 8;
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(s_[end]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++end;
        continue;
      }
      const std::size_t length = quorl::text::valid_utf8_sequence(s_, end);
      if (length == 0) return false;
      end += length;
    }
    // The end of the text must be tested first, as s_[end] is not readable there. Past this line
    // s_[end] is a quote or a backslash.
    if (end == s_.size() || static_cast<unsigned char>(s_[end]) < 0x20) return false;
    const std::string_view run = s_.substr(i_, end - i_);
    if (out != nullptr) out->append(run);
    i_ = end + 1;
    if (s_[end] == '"') return true;
    if (i_ == s_.size()) return false;
    const char e = s_[i_++];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
          i_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          // The lowest pair, D800 DC00, gives 0x10000 and the highest, DBFF DFFF, gives 0x10FFFF.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) quorl::text::append_utf8(*out, cp);
        // Skips the push_back below, which would add a zero byte after the character.
        continue;
      }
      default:
        return false;
    }
    if (out != nullptr) out->push_back(plain);
  }
}

bool PlainScanner::optional_string(std::optional<std::string>& out) {
  if (at('n')) {
    out.reset();
    return null();
  }
  // Read into a local string so that out keeps its old value when the string fails.
  std::string text;
  if (!string(&text)) return false;
  out = std::move(text);
  return true;
}

bool PlainScanner::string_equal_to(std::string_view text) {
  // Only the plain form matches; an escaped spelling goes to the full reader.
  if (!at('"')) return false;
  // The 2 stands for the quotes. This length test comes first and keeps the closing-quote lookup
  // in range.
  if (s_.size() - i_ < text.size() + 2 || s_.substr(i_ + 1, text.size()) != text ||
      s_[i_ + 1 + text.size()] != '"') {
    return false;
  }
  i_ += text.size() + 2;
  return true;
}

bool PlainScanner::unsigned_integer(std::uint64_t& out) {
  ws();
  std::size_t j = i_;
  while (j < s_.size() && digit(s_[j])) ++j;
  const std::size_t digits = j - i_;
  // Fifteen digits cannot overflow the 64-bit sum below. No digits, as with a minus sign, and
  // leading zeros such as 07 are refused.
  if (digits == 0 || digits > 15 || (digits > 1 && s_[i_] == '0')) return false;
  if (j < s_.size() && (s_[j] == '.' || s_[j] == 'e' || s_[j] == 'E')) return false;
  std::uint64_t value = 0;
  for (std::size_t k = i_; k < j; ++k) value = value * 10 + static_cast<unsigned>(s_[k] - '0');
  out = value;
  i_ = j;
  return true;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)? with at most 15 digits, which any reader holds exactly.
bool PlainScanner::number() {
  ws();
  std::size_t j = i_;
  if (j < s_.size() && s_[j] == '-') ++j;
  const std::size_t first = j;
  auto digit_at = [&](std::size_t k) { return k < s_.size() && digit(s_[k]); };
  if (!digit_at(j)) return false;
  if (s_[j] == '0') {
    ++j;
  } else {
    while (digit_at(j)) ++j;
  }
  // The sign is not counted but fraction digits are: -12.50 has 4.
  std::size_t digits = j - first;
  if (j < s_.size() && s_[j] == '.') {
    ++j;
    if (!digit_at(j)) return false;
    while (digit_at(j)) ++j, ++digits;
  }
  // The digit test catches 01, where the scan stopped after the zero. The cursor is still at the
  // start on failure.
  if (digit_at(j) || (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) || digits > 15) {
    return false;
  }
  i_ = j;
  return true;
}

bool PlainScanner::skip_value() {
  ws();
  // Guards the index below. The switch sees one byte, so literal still has to compare the whole
  // word.
  if (i_ == s_.size()) return false;
  switch (s_[i_]) {
    case '{':
      return object([&](std::string_view) { return skip_value(); });
    case '[':
      return array([&] { return skip_value(); });
    case '"':
      return string(nullptr);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return null();
    default:
      return number();
  }
}

}  // namespace quorl::json
