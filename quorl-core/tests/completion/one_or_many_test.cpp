/*
 * Checks a list that holds at least one element, from construction through mapping to JSON. The
 * factory refuses an empty vector with an error value, so first() can rely on an element being
 * there, and the JSON readers enforce the same rule with a positioned message. The last test adds
 * a looser reader that also takes a bare string or a single object.
 */
#include "completion/one_or_many.hpp"

#include <gtest/gtest.h>

#include "json/dump.hpp"

namespace quorl::completion {
namespace {

struct Item {
  std::string text;
};
// Gives the json layer the fields of Item, so that the reader test can both parse an Item and dump
// it back for comparison.
constexpr auto json_fields(const Item*) {
  return json::record("Item", json::field("text", &Item::text));
}

TEST(OneOrMany, ManyKeepsOrderAndRefusesEmpty) {
  EXPECT_EQ(OneOrMany<int>::many({}).error(), EmptyListError{});
  EXPECT_EQ(debug(EmptyListError{}), "EmptyListError");
  auto one = OneOrMany<int>::many({7});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->first(), 7);
  EXPECT_TRUE(one->rest().empty());
  auto three = OneOrMany<int>::many({1, 2, 3});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->first(), 1);
  // rest() leaves out the first element, while len() and iteration count it: {1, 2, 3} has a rest
  // of {2, 3} and a length of 3.
  EXPECT_EQ(three->rest(), (std::vector<int>{2, 3}));
  EXPECT_EQ(three->len(), 3u);
  std::vector<int> seen(three->begin(), three->end());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(std::move(*three).into_vec(), (std::vector<int>{1, 2, 3}));
}

TEST(OneOrMany, TryMapStopsAtTheFirstFailure) {
  auto list = *OneOrMany<int>::many({1, 2, 3, 4});
  int calls = 0;
  // The mapping works on a copy because list is moved into the second try_map below.
  auto failed = OneOrMany<int>(list).try_map([&](int v) -> tl::expected<std::string, int> {
    ++calls;
    if (v == 2) return tl::unexpected(v);
    return std::to_string(v);
  });
  EXPECT_EQ(failed.error(), 2);
  // 1 converts, 2 fails, and 3 and 4 are not visited, so the callback runs twice.
  EXPECT_EQ(calls, 2);
  auto mapped = std::move(list).try_map(
      [](int v) -> tl::expected<std::string, int> { return std::to_string(v * 10); });
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(std::move(*mapped).into_vec(), (std::vector<std::string>{"10", "20", "30", "40"}));
}

TEST(OneOrMany, JsonIsAlwaysAnArray) {
  EXPECT_EQ(json::dump(json::to_value(OneOrMany<int>::one(5))), "[5]");
  EXPECT_EQ(json::dump(json::to_value(*OneOrMany<int>::many({1, 2, 3}))), "[1,2,3]");
}

TEST(OneOrMany, ReadsArraysAndStringOrOneOrMany) {
  auto two = json::from_str<OneOrMany<std::int64_t>>("[4,5]");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(std::move(*two).into_vec(), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(json::from_str<OneOrMany<std::int64_t>>("[]").error().to_string(),
            "invalid length 0, expected a sequence of at least one element at line 1 column 2");

  struct Case {
    const char* text;
    const char* result;
  };
  // An unknown key such as "other" is dropped, and an inner array fills the fields of Item by
  // position, so ["b"] reads as {"text":"b"}. Columns point at the last character of the refused
  // token: 4 for true, 1 for 5.
  for (const Case& c : {
           Case{R"("hi")", R"([{"text":"hi"}])"},
           Case{R"({"text":"o","other":1})", R"([{"text":"o"}])"},
           Case{R"([{"text":"a"},["b"]])", R"([{"text":"a"},{"text":"b"}])"},
           Case{"[]",
                "invalid length 0, expected a sequence of at least one element at line 1 "
                "column 2"},
           Case{"true",
                "invalid type: boolean `true`, expected a string or sequence at line 1 "
                "column 4"},
           Case{"5", "invalid type: integer `5`, expected a string or sequence at line 1 column 1"},
           Case{"null", "invalid type: null, expected a string or sequence at line 1 column 4"},
       }) {
    auto document = json::Document::parse(c.text);
    ASSERT_TRUE(document.has_value());
    auto read =
        read_string_or_one_or_many<Item>(document->root(), [](std::string s) { return Item{s}; });
    // Success and failure are both turned into text, so one expected column serves both.
    std::string got = read ? json::dump(json::to_value(*read)) : read.error().to_string();
    EXPECT_EQ(got, c.result) << c.text;
  }
}

}  // namespace
}  // namespace quorl::completion
