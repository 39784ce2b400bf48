/*
 * Checks the header map through its public calls: lookups ignore case, names are stored in lower
 * case, and entries keep the order in which they were first added. The free validators for names
 * and values are checked on their own.
 */
#include "http_client/header_map.hpp"

#include <gtest/gtest.h>

namespace quorl::http_client {
namespace {

TEST(HeaderMap, NamesIgnoreCaseAndEntriesKeepTheirOrder) {
  HeaderMap h;
  h.append("Accept", "a");
  h.append("X-Two", "1");
  h.append("ACCEPT", "b");
  h.append("Z", "z");
  EXPECT_EQ(h.get("accept"), "a");
  EXPECT_EQ(h.get_all("Accept"), (std::vector<std::string_view>{"a", "b"}));
  h.insert("accept", "c");  // the first keeps its place, the second goes
  EXPECT_EQ(h.entries(),
            (std::vector<HeaderMap::Entry>{{"accept", "c"}, {"x-two", "1"}, {"z", "z"}}));
  h.insert("New", "n");
  h.remove("X-TWO");
  EXPECT_EQ(h.entries(),
            (std::vector<HeaderMap::Entry>{{"accept", "c"}, {"z", "z"}, {"new", "n"}}));
  EXPECT_FALSE(h.contains("x-two"));
}

TEST(HeaderMap, ValidValuesAndNames) {
  // A tab and bytes above 0x7F may stand in a value, while CR and DEL may not.
  EXPECT_TRUE(is_valid_header_value("a\tb \xC3\xA9~"));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
  EXPECT_FALSE(is_valid_header_value("\x7F"));
  EXPECT_TRUE(is_valid_header_name("last-event-id"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_name("a:b"));
}

}  // namespace
}  // namespace quorl::http_client
