#pragma once

// A strict reader of the plain JSON that nearly every streamed event is made of, for the quick
// readers of the stream records: no document is built, the caller takes the values it knows as
// it meets them. Every method returns false on anything outside the plain subset (keys with
// escapes or outside printable ASCII, a key given twice in one object, numbers with exponents or
// more than 15 digits, nesting beyond 16, a byte order mark), and the caller then leaves the text
// to the full reader, so whatever it accepts is read exactly as the document reader reads it.
//
//   PlainScanner s(text);
//   bool ok = s.object([&](std::string_view key) {
//     if (key == "index") return s.unsigned_integer(index);
//     return s.skip_value();
//   }) && s.at_end();

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::json {

class PlainScanner {
 public:
  explicit PlainScanner(std::string_view text) : s_(text) {}

  // An object whose members `member(key)` reads, its keys plain and none given twice. At most
  // kMaxKeys keys an object.
  template <class Member>
  bool object(Member&& member) {
    if (!at('{') || ++depth_ > kMaxDepth) return false;
    ++i_;
    // Left uninitialised: only the first `count` are ever read.
    Key keys[kMaxKeys];
    std::size_t count = 0;
    if (at('}')) return close();
    for (;;) {
      std::string_view key;
      if (!plain_key(key) || !at(':')) return false;
      ++i_;
      for (std::size_t k = 0; k < count; ++k) {
        if (std::string_view(keys[k].data, keys[k].size) == key) return false;
      }
      if (count == kMaxKeys) return false;
      keys[count++] = Key{key.data(), key.size()};
      if (!member(key)) return false;
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at('}')) return false;
      return close();
    }
  }

  // An array whose elements `element()` reads.
  template <class Element>
  bool array(Element&& element) {
    if (!at('[') || ++depth_ > kMaxDepth) return false;
    ++i_;
    if (at(']')) return close();
    for (;;) {
      if (!element()) return false;
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at(']')) return false;
      return close();
    }
  }

  // A string, its text appended to `out` when given: raw runs valid UTF-8 without control
  // characters, escapes decoded (a surrogate pair into its one character; a lone one refused).
  bool string(std::string* out);
  // Null reads as none.
  bool optional_string(std::optional<std::string>& out);
  // A string equal to `text`.
  bool string_equal_to(std::string_view text);
  // Digits only (no sign, fraction or exponent), at most 15 of them, not led by a zero.
  bool unsigned_integer(std::uint64_t& out);
  bool boolean(bool& out);
  bool null();
  // Any plain value, checked and dropped.
  bool skip_value();

  // The next byte after white space is `c` (not taken).
  bool at(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  // Only white space is left.
  bool at_end() {
    ws();
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 16;
  static constexpr std::size_t kMaxKeys = 32;

  struct Key {
    const char* data;
    std::size_t size;
  };

  bool close() {
    ++i_;
    --depth_;
    return true;
  }
  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool literal(std::string_view word);
  bool plain_key(std::string_view& key);
  bool hex4(unsigned& value);
  bool number();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace quorl::json
