/*
 * Checks that JSON values and turn parts survive being held in compact, shared form. SharedJson is
 * built from a tree or from raw text, then read back and compared through same_tree, which is
 * stricter than the library's own equality, and through the dumped text. Copies must point at the
 * same storage, while equality must depend on the value alone and not on how it is held. The
 * TurnPart tests check the same split for subagent parts, where copies share one box but
 * separately built boxes with the same content still compare equal.
 */
#include "modules/agents/chat/turn_part.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/dump.hpp"

namespace korvane::agents::chat {
namespace {

using nlohmann::ordered_json;

// Equal values with the same kind of every node (a signed and an unsigned integer count as one
// kind: the parser reads every non-negative integer as unsigned, and readers accept both).
bool same_tree(const ordered_json& a, const ordered_json& b) {
  auto kind = [](const ordered_json& v) {
    return v.is_number_integer() ? ordered_json::value_t::number_integer : v.type();
  };
  if (kind(a) != kind(b)) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in step, so member order counts: a then b differs from b then a at
    // the first key. The size check above keeps ib from running past its end.
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_tree(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!same_tree(a[k], b[k])) return false;
    }
    return true;
  }
  // Plain == is wrong twice here: NaN never equals itself, and -0.0 equals 0.0. The isnan and
  // signbit tests settle both.
  if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    if (std::isnan(x)) return std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  return a == b;
}

struct ValueCase {
  const char* name;
  ordered_json value;
};

TEST(SharedJson, ReadsBackEveryValueExactly) {
  // The rows include values that plain JSON text cannot carry, such as NaN, infinity and bytes
  // that are not UTF-8, as well as 3.0, which must not come back as the integer 3.
  const ValueCase cases[] = {
      {"tool_arguments", ordered_json{{"cmd", "echo hello"}}},
      {"members_keep_their_order", ordered_json{{"z", 1}, {"a", 2}, {"m", ordered_json::array()}}},
      {"nested", ordered_json::parse(R"({"a":[1,-2,3.5,{"b":null}],"c":true,"d":{}})")},
      {"plain_string", "plain"},
      {"string_holding_a_document", "{\"a\":1}"},
      {"empty_string", ""},
      {"escapes_and_letters", "tab\t quote\" nl\n \xc3\xa4\xe2\x82\xac"},
      {"negative", -5},
      {"largest_unsigned", std::numeric_limits<std::uint64_t>::max()},
      {"smallest_signed", std::numeric_limits<std::int64_t>::min()},
      {"tenth", 0.1},
      {"negative_zero", -0.0},
      {"huge", 1e300},
      {"whole_float", 3.0},
      {"not_utf8", "a\xff b"},
      {"not_utf8_member", ordered_json{{"out", "x\xc3"}}},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"false", false},
  };
  for (const auto& c : cases) {
    const SharedJson held(c.value);
    EXPECT_FALSE(held.empty()) << c.name;
    EXPECT_TRUE(same_tree(held.get(), c.value)) << c.name;
    // same_tree treats signed and unsigned integers as one kind, so the dumped text is compared as
    // well.
    EXPECT_EQ(quorl::json::dump(held.get()), quorl::json::dump(c.value)) << c.name;
    const SharedJson copy = held;
    EXPECT_TRUE(copy.shares_storage_with(held)) << c.name;
  }
}

TEST(SharedJson, NullHoldsNothing) {
  const SharedJson made_empty;
  const SharedJson from_null(nullptr);
  EXPECT_TRUE(made_empty.empty());
  EXPECT_TRUE(from_null.empty());
  EXPECT_TRUE(from_null.get().is_null());
  EXPECT_TRUE(from_null->is_null());
  EXPECT_EQ(made_empty, from_null);
  // Zero is a value, so only null counts as holding nothing.
  EXPECT_NE(from_null, SharedJson(0));
}

TEST(SharedJson, ToolOutputReadsAsItsNormalizedValue) {
  // Whole documents, broken documents and plain words are mixed. The expected tree comes from
  // normalize_tool_result_output, so the test ties the two functions together. Even the text null
  // must give a holder that is not empty.
  const char* texts[] = {"{\"exit_code\":0,\"output\":\"hello\\n\"}",
                         "  [1, 2]\n",
                         "plain words",
                         "",
                         "null",
                         "\"quoted\"",
                         "{\"a\":1} more",
                         "\xff\xfe not utf8",
                         "{\"s\":\"\\ud800\"}"};
  for (const char* text : texts) {
    const SharedJson held = SharedJson::from_text(text);
    EXPECT_FALSE(held.empty()) << text;
    EXPECT_TRUE(same_tree(held.get(), normalize_tool_result_output(text))) << text;
  }
}

TEST(SharedJson, EqualityComparesValuesHoweverTheyAreHeld) {
  const SharedJson object(ordered_json{{"a", 1}, {"b", "x"}});
  EXPECT_EQ(object, SharedJson::from_text("{\"a\":1,\"b\":\"x\"}"));
  // Spacing in the text is ignored, but the swapped members two lines down make a different value.
  EXPECT_EQ(object, SharedJson::from_text(" { \"a\" : 1 , \"b\" : \"x\" } "));
  EXPECT_NE(object, SharedJson::from_text("{\"b\":\"x\",\"a\":1}"));
  EXPECT_NE(object, SharedJson::from_text("{\"a\":2,\"b\":\"x\"}"));
  EXPECT_EQ(SharedJson("words"), SharedJson::from_text("words"));
  // Both bytes are invalid UTF-8. If each were stored as the replacement character, these two
  // strings would wrongly compare equal.
  EXPECT_NE(SharedJson("a\xff"), SharedJson("a\xfe"));
  EXPECT_EQ(SharedJson("a\xff"), SharedJson("a\xff"));
}

TEST(SharedJson, ConvertsWhereATreeIsRead) {
  const SharedJson held(ordered_json{{"cmd", "make test"}, {"timeout", 5}});
  const ordered_json& tree = held;  // a parsed copy bound for this scope
  EXPECT_EQ(tree.at("cmd"), "make test");
  EXPECT_EQ(held->at("timeout"), 5);
  EXPECT_TRUE(held->is_object());
}

// Equal ids give equal parts, which lets the tests compare one build with another.
SubagentPart dispatch(std::string id) {
  SubagentPart part;
  part.subagent_call_id = std::move(id);
  part.subagent_type = "verify";
  part.status = "ok";
  part.inner_calls.push_back({"c1", "exec_command", ordered_json{{"cmd", "make"}}, 0});
  part.result = "**Verdict**: PASS";
  part.tool_call_count = 1;
  return part;
}

TEST(TurnPart, SubagentPartsAreBoxedAndCopiesShareThem) {
  const TurnPart part = dispatch("s1");
  const SubagentPart* held = subagent_part(part);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, dispatch("s1"));
  const TurnPart copy = part;
  // The same address proves that the copy shares the box. The later comparison with a fresh
  // dispatch("s1") uses a different box, so it has to compare contents.
  EXPECT_EQ(subagent_part(copy), held);
  EXPECT_EQ(copy, part);
  EXPECT_EQ(TurnPart(dispatch("s1")), part);
  EXPECT_NE(TurnPart(dispatch("s2")), part);
  EXPECT_EQ(subagent_part(TurnPart(TextPart{"x"})), nullptr);
  EXPECT_EQ(subagent_part(TurnPart(ErrorPart{"x"})), nullptr);
}

TEST(TurnPart, IsNoLargerThanItsCommonParts) {
  // A transcript holds two or more parts per tool turn for the whole run.
  const std::size_t largest_common =
      std::max({sizeof(TextPart), sizeof(ReasoningPart), sizeof(ToolCallPart),
                sizeof(ToolResultPart), sizeof(CancelledPart), sizeof(ErrorPart)});
  // SubagentPart is missing from the list above on purpose: storing it inline would make every
  // part as large as it is. The extra alignof leaves room for the tag that tells which kind is
  // held, padded to the alignment.
  EXPECT_LE(sizeof(TurnPart), largest_common + alignof(TurnPart));
}

}  // namespace
}  // namespace korvane::agents::chat
