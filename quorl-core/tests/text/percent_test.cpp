#include "text/percent.hpp"

#include <gtest/gtest.h>

namespace quorl::text {
namespace {

TEST(Encoding, PercentEncoding) {
  EXPECT_EQ(percent_encode("a+b c&d\xc3\xa9-._~", SpaceAs::kPlus), "a%2Bb+c%26d%C3%A9-._~");
  EXPECT_EQ(percent_encode("a b", SpaceAs::kPercent20), "a%20b");
  // A file URI keeps its separators.
  EXPECT_EQ(percent_encode("/a b/%", SpaceAs::kPercent20, "/"), "/a%20b/%25");
}

}  // namespace
}  // namespace quorl::text
