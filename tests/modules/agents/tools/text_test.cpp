#include "modules/agents/tools/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::agents::tools {
namespace {

// The validity check and the lossy copy judge every sequence alike: a text is valid exactly
// when the copy keeps it. Bytes at every boundary of the encoding's ranges, in every position
// of sequences up to four long.
TEST(ToolText, ValidityAgreesWithTheLossyCopy) {
  const std::vector<unsigned char> bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                            0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                            0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::size_t valid = 0, checked = 0;
  std::string text;
  auto check = [&] {
    ++checked;
    const bool is_valid = is_valid_utf8(text);
    EXPECT_EQ(is_valid, lossy_utf8(text) == text);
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

}  // namespace
}  // namespace korvane::agents::tools
