/*
 * Pins down the JSON helpers that edit and write values: merging, removing members, JSON carried
 * inside a string, dumping, and records turned into values. Most checks compare dumped text
 * instead of values, so member order counts as part of the result. The merge cases run through
 * both merge and merge_inplace, which must agree.
 */
#include "json/json_utils.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace quorl::json {
namespace {

Value j(const char* text) { return Value::parse(text); }

TEST(Merge, FollowsTopLevelKeyRules) {
  struct Case {
    const char* a;
    const char* b;
    const char* merged;
  };
  // The merge is shallow: a key found on both sides takes b's value whole, so {"x":1} under "o"
  // gives way to {"y":2}, but keeps its place in a. A null in b is stored and does not delete the
  // key. If either side is not an object, a stays as it was.
  for (const Case& c : {
           Case{R"({"a":1,"b":2})", R"({"b":3,"c":4})", R"({"a":1,"b":3,"c":4})"},
           Case{R"({"o":{"x":1}})", R"({"o":{"y":2}})", R"({"o":{"y":2}})"},
           Case{R"({"a":1})", "[1]", R"({"a":1})"},
           Case{"null", R"({"a":1})", "null"},
           Case{R"({"a":1,"b":2})", R"({"a":null})", R"({"a":null,"b":2})"},
           Case{R"({"l":[1]})", R"({"l":[2]})", R"({"l":[2]})"},
       }) {
    EXPECT_EQ(merge(j(c.a), j(c.b)).dump(), c.merged) << c.a << " + " << c.b;
    Value in_place = j(c.a);
    merge_inplace(in_place, j(c.b));
    EXPECT_EQ(in_place.dump(), c.merged);
  }
}

// Growing an object must move its members' values, not copy them: a copy of a request body
// is a copy of the whole conversation.
TEST(Merge, GrowingAnObjectLeavesItsValuesWhereTheyAre) {
  Value body = j(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  // This points at an element in the heap storage of the messages array. When the object grows,
  // moving that array to a new slot hands over the storage and the address holds; a copy would
  // allocate new elements and the comparison below would fail.
  const Value* message = &body["messages"][0];
  merge_inplace(body, j(R"({"stream":true,"model":"n","tools":[],"extra":{"a":1}})"));
  EXPECT_EQ(&body["messages"][0], message);
  EXPECT_EQ(dump(body), R"({"model":"n","messages":[{"role":"user","content":"hi"}],"stream":true,)"
                        R"("tools":[],"extra":{"a":1}})");

  reserve_members(body, 40);
  EXPECT_EQ(&body["messages"][0], message);
  EXPECT_GE(body.get_ref<Value::object_t&>().capacity(), 40u);
  // Only objects have members to make room for, so reserving on an array must leave it unchanged.
  Value array = j("[1]");
  reserve_members(array, 8);
  EXPECT_EQ(dump(array), "[1]");
}

TEST(RemoveSwap, MovesTheLastMemberIntoTheSlot) {
  struct Case {
    const char* key;
    const char* after;
    const char* removed;
  };
  // Removal fills the gap with the last member instead of shifting the rest: without "b", "d"
  // takes the second place and the order is a, d, c. Removing the last member moves nothing, and
  // an absent key changes nothing and returns no value, which the null `removed` stands for.
  for (const Case& c :
       {Case{"b", R"({"a":1,"d":4,"c":3})", "2"}, Case{"a", R"({"d":4,"b":2,"c":3})", "1"},
        Case{"d", R"({"a":1,"b":2,"c":3})", "4"},
        Case{"z", R"({"a":1,"b":2,"c":3,"d":4})", nullptr}}) {
    Value v = j(R"({"a":1,"b":2,"c":3,"d":4})");
    auto removed = remove_swap(v, c.key);
    EXPECT_EQ(v.dump(), c.after) << c.key;
    ASSERT_EQ(removed.has_value(), c.removed != nullptr);
    if (removed) {
      EXPECT_EQ(removed->dump(), c.removed);
    }
  }
  Value single = j(R"({"a":1})");
  remove_swap(single, "a");
  EXPECT_EQ(single.dump(), "{}");
  Value array = j("[1]");
  EXPECT_FALSE(remove_swap(array, "a").has_value());
}

TEST(ValueToJsonString, StringsBareOthersCompact) {
  EXPECT_EQ(value_to_json_string(Value("a \"q\"")), "a \"q\"");
  EXPECT_EQ(value_to_json_string(Value(5)), "5");
  EXPECT_EQ(value_to_json_string(j(R"({"b": [1, 2], "a": null})")), R"({"b":[1,2],"a":null})");
}

TEST(StringifiedJson, RoundTripsThroughAJsonString) {
  Value written = stringified_json::serialize(j(R"({"a":"b"})"));
  EXPECT_EQ(written.dump(), R"("{\"a\":\"b\"}")");

  struct Case {
    const char* text;
    const char* value;
    const char* error;
  };
  // Text that is empty or only whitespace, U+3000 included, reads as an empty object. For "nope"
  // the column counts within the inner text: after `n` the literal null needs `u`, but column 2
  // holds `o`.
  for (const Case& c : {Case{R"("")", "{}", nullptr}, Case{"\"\\u3000\\t \"", "{}", nullptr},
                        Case{R"("[1,2]")", "[1,2]", nullptr}, Case{R"(" 7 ")", "7", nullptr},
                        Case{R"("nope")", nullptr, "expected ident at line 1 column 2"},
                        Case{"5", nullptr, "invalid type: integer `5`, expected a string"}}) {
    Value field = j(c.text);
    auto read = stringified_json::deserialize(Node(field));
    if (c.value) {
      ASSERT_TRUE(read.has_value()) << c.text;
      EXPECT_EQ(read->dump(), c.value);
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
}

TEST(Dump, NeverThrowsAndWritesUtf8) {
  Value v = Value::object();
  // The literal is split because `b` is a hex digit and would be taken into the \xFF escape. The
  // lone FF and the cut-off pair E2 82 must each become one U+FFFD, with the valid C3 A9 between
  // them untouched.
  v["t"] = std::string(
      "a\xFF"
      "b\xC3\xA9\xE2\x82");
  v["n"] = {1, nullptr};
  EXPECT_EQ(dump(v),
            "{\"t\":\"a\xEF\xBF\xBD"
            "b\xC3\xA9\xEF\xBF\xBD\",\"n\":[1,null]}");
}

struct Item {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::uint64_t> count;
  std::vector<std::int64_t> values;
};

constexpr auto json_fields(const Item*) {
  // note and count are both optional, yet an empty note disappears from the output while an empty
  // count is written as null. The order of this list is the order of the written members.
  return record("Item", field("name", &Item::name), field("note", &Item::note).omit_if_none(),
                field("count", &Item::count), field("values", &Item::values));
}

TEST(Write, RecordsWriteTheirDeclaredFieldsInOrder) {
  Item item{"x", std::nullopt, std::nullopt, {3, -1}};
  EXPECT_EQ(dump(to_value(item)), R"({"name":"x","count":null,"values":[3,-1]})");
  item.note = "n";
  item.count = 2;
  EXPECT_EQ(dump(to_value(item)), R"({"name":"x","note":"n","count":2,"values":[3,-1]})");
  auto back = from_value<Item>(to_value(item));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->note, "n");
  EXPECT_EQ(back->values, (std::vector<std::int64_t>{3, -1}));
}

}  // namespace
}  // namespace quorl::json
