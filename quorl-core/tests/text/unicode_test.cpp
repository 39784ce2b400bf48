#include "text/unicode.hpp"

#include <gtest/gtest.h>

namespace quorl::text {
namespace {

TEST(UnicodeTrimTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"\t\n\v\f\r key \r\n", "key"},
      {"\xc2\xa0key\xe3\x80\x80", "key"},          // no-break space, ideographic space
      {"\xe2\x80\xa8k e y\xe2\x80\x89", "k e y"},  // line separator, thin space
      {"\xe2\x80\x8bkey", "\xe2\x80\x8bkey"},      // zero-width space is not white space
      {"key\xc3\xa9", "key\xc3\xa9"},
      {"\xa0key", "\xa0key"},  // a stray byte is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace quorl::text
