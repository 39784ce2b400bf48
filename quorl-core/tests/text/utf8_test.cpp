#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::text {
namespace {

// The validity check and the repaired copy judge every sequence alike: a text is valid exactly
// when the copy keeps it. Bytes at every boundary of the encoding's ranges, in every position
// of sequences up to four long.
TEST(Utf8, ValidityAgreesWithTheRepairedCopy) {
  const std::vector<unsigned char> bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                            0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                            0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::size_t valid = 0, checked = 0;
  std::string text;
  auto check = [&] {
    ++checked;
    const bool is_valid = is_valid_utf8(text);
    EXPECT_EQ(is_valid, to_valid_utf8(text) == text);
    if (is_valid) ++valid;
  };
  for (unsigned char a : bytes) {
    text.assign(1, static_cast<char>(a));
    check();
    for (unsigned char b : bytes) {
      text.assign({static_cast<char>(a), static_cast<char>(b)});
      check();
      for (unsigned char c : bytes) {
        text.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        check();
        for (unsigned char d : bytes) {
          text.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                       static_cast<char>(d)});
          check();
        }
      }
    }
  }
  // Long ASCII runs around a bad byte, where the check takes eight bytes at a time.
  for (std::size_t at = 0; at < 20; ++at) {
    text.assign(20, 'a');
    text[at] = '\x80';
    check();
    text[at] = 'a';
    check();
  }
  EXPECT_GT(valid, 0u);
  EXPECT_LT(valid, checked);
}

// One U+FFFD for each maximal prefix of a sequence that cannot be completed, as the standard
// recommends: a lead byte whose second byte is out of its range is replaced alone.
TEST(Utf8, RepairReplacesEachMaximalInvalidPrefixOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string repaired;
  };
  const std::string a = "a";
  const Case cases[] = {
      {"\xE2\x82" + a, r + a},              // cut three-byte sequence
      {"\xE0\x9F" + a, r + r + a},          // overlong second byte
      {"\xF0\x80\x80" + a, r + r + r + a},  // overlong four-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},                  // cut at the end
      {"a\xC3\xA9\xFF", "a\xC3\xA9" + r},   // a valid character kept
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired) << c.bytes;
}

}  // namespace
}  // namespace quorl::text
