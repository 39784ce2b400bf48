/*
 * Reads JSON text and values into records and checks both the results and the exact wording and
 * place of errors. Point and Shape declare their fields through json_fields, Detail its names
 * through json_variants, and from_str or from_value fills them from those declarations. Errors
 * from text carry a line and column, those from a value carry none. The last tests turn to the
 * parser itself: number kinds, escapes and repeated keys, which a plain value folds together but a
 * Document still lists one by one.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json_utils.hpp"

namespace quorl::json {
namespace {

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::optional<std::string> label;
};

// The order here is also the order of the array form, so [1,2,"p"] sets x, y and label; swapping
// two entries would change what such arrays mean. The unnamed pointer only selects the overload by
// type, so no Point is needed.
constexpr auto json_fields(const Point*) {
  return record("Point", field("x", &Point::x), field("y", &Point::y),
                field("label", &Point::label));
}

enum class Detail { Low, High };

constexpr auto json_variants(const Detail*) {
  return variants(std::pair{"low", Detail::Low}, std::pair{"high", Detail::High});
}

struct Shape {
  Point origin;
  std::uint32_t sides = 0;
  Detail detail = Detail::Low;
  std::vector<std::string> tags;
  Value arguments;
};

constexpr auto json_fields(const Shape*) {
  // origin and sides must be present, while the three fields marked or_default may be left out.
  // arguments arrives as a string holding JSON and is parsed a second time by
  // stringified_json::deserialize, so its errors can come from that inner text.
  return record(
      "Shape", field("origin", &Shape::origin), field("sides", &Shape::sides),
      field("detail", &Shape::detail).or_default(), field("tags", &Shape::tags).or_default(),
      field("arguments", &Shape::arguments).read_with(&stringified_json::deserialize).or_default());
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* error;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class PointErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PointErrors, WordsAndPlacesErrorsAsSerdeJson) {
  auto result = from_str<Point>(GetParam().text);
  ASSERT_FALSE(result.has_value()) << GetParam().text;
  EXPECT_EQ(result.error().to_string(), GetParam().error);
}

// Columns count from 1 and depend on what went wrong. In {"x":1} the missing y is noticed at the
// closing brace, column 7. A scalar of the wrong type is reported at its last character, so "a" in
// columns 6 to 8 gives 8. A map is reported just before its opening brace: the brace is at column
// 12 and the error says 11. Empty text gives column 0.
INSTANTIATE_TEST_SUITE_P(
    Record, PointErrors,
    ::testing::Values(
        ErrorCase{"MissingField", R"({"x":1})", "missing field `y` at line 1 column 7"},
        ErrorCase{"MissingFieldMultiLine", "{\n  \"x\": 1\n}",
                  "missing field `y` at line 3 column 1"},
        ErrorCase{"DuplicateField", R"({"x":1,"x":2,"y":3})",
                  "duplicate field `x` at line 1 column 10"},
        ErrorCase{"StringForInteger", R"({"x":"a","y":2})",
                  "invalid type: string \"a\", expected i64 at line 1 column 8"},
        ErrorCase{"MapForInteger", R"({"x":1,"y":{}})",
                  "invalid type: map, expected i64 at line 1 column 11"},
        ErrorCase{"FloatForInteger", R"({"x":-1.5,"y":2})",
                  "invalid type: floating point `-1.5`, expected i64 at line 1 column 9"},
        ErrorCase{"IntegerForString", R"({"x":1,"y":2,"label":7})",
                  "invalid type: integer `7`, expected a string at line 1 column 22"},
        ErrorCase{"ArrayTooShort", "[1]",
                  "invalid length 1, expected struct Point with 3 elements at line 1 "
                  "column 3"},
        ErrorCase{"ArrayTooLong", "[1,2,null,4]", "trailing characters at line 1 column 11"},
        ErrorCase{"StringForRecord", R"("p")",
                  "invalid type: string \"p\", expected struct Point at line 1 column 3"},
        ErrorCase{"TrailingText", R"({"x":1,"y":2} x)", "trailing characters at line 1 column 15"},
        ErrorCase{"EmptyText", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"BareWord", "x", "expected value at line 1 column 1"},
        ErrorCase{"TrailingComma", R"({"x":1,})", "trailing comma at line 1 column 8"},
        ErrorCase{"MissingColon", R"({"x" 1})", "expected `:` at line 1 column 6"},
        ErrorCase{"BrokenLiteral", R"({"x":tru})", "expected ident at line 1 column 9"},
        ErrorCase{"UnclosedObject", R"({"x":1)", "EOF while parsing an object at line 1 column 6"},
        ErrorCase{"LeadingZero", R"({"x":01})", "invalid number at line 1 column 7"},
        ErrorCase{"UnclosedString", R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
        ErrorCase{"ControlCharacter", "{\"x\":\"a\x01\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 8"},
        ErrorCase{"UnquotedKey", R"({x:1})", "key must be a string at line 1 column 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordReading, ObjectAndArrayFormsGiveTheSameRecord) {
  // In an object the order of keys is free and an unknown member is skipped with everything nested
  // in it; in an array only the position decides the field.
  for (const char* text :
       {R"({"y":2,"unknown":[1,{"a":null}],"x":1,"label":"p"})", R"([1,2,"p"])"}) {
    auto point = from_str<Point>(text);
    ASSERT_TRUE(point.has_value()) << point.error().to_string();
    EXPECT_EQ(point->x, 1);
    EXPECT_EQ(point->y, 2);
    EXPECT_EQ(point->label, "p");
  }
  auto no_label = from_str<Point>(R"({"x":1,"y":2,"label":null})");
  ASSERT_TRUE(no_label.has_value());
  EXPECT_FALSE(no_label->label.has_value());
}

TEST(RecordReading, NestedErrorsArePlacedInsideTheNestedValue) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first error sits at column 17, the brace closing origin, not at the end of the whole text.
  // The last one carries two positions: column 2 is where the inner text nope fails as JSON, and
  // column 49 is the closing quote of that string in the outer document.
  for (const Case& c : {
           Case{R"({"origin":{"x":1},"sides":3})", "missing field `y` at line 1 column 17"},
           Case{R"({"origin":[1,2,null],"sides":-1})",
                "invalid value: integer `-1`, expected u32 at line 1 column 31"},
           Case{R"({"origin":[1,2,null],"sides":3,"detail":"mid"})",
                "unknown variant `mid`, expected `low` or `high` at line 1 column 45"},
           Case{R"({"origin":[1,2,null],"sides":3,"tags":["a",2]})",
                "invalid type: integer `2`, expected a string at line 1 column 44"},
           Case{R"({"origin":[1,2,null],"sides":3,"arguments":"nope"})",
                "expected ident at line 1 column 2 at line 1 column 49"},
       }) {
    auto shape = from_str<Shape>(c.text);
    ASSERT_FALSE(shape.has_value()) << c.text;
    EXPECT_EQ(shape.error().to_string(), c.error);
  }
}

TEST(RecordReading, DefaultsVariantsAndStringifiedArguments) {
  auto shape = from_str<Shape>(
      R"({"origin":[1,2,null],"sides":3,"detail":"high","arguments":"{\"b\":1,\"a\":[2]}"})");
  ASSERT_TRUE(shape.has_value()) << shape.error().to_string();
  EXPECT_EQ(shape->detail, Detail::High);
  EXPECT_TRUE(shape->tags.empty());
  EXPECT_EQ(shape->arguments.dump(), R"({"b":1,"a":[2]})");

  // The escape \n becomes a real newline before the inner text is read, so the string is blank and
  // counts as an empty object instead of an error.
  auto blank = from_str<Shape>(R"({"origin":[1,2,null],"sides":3,"arguments":" \n "})");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->arguments, Value::object());
}

TEST(RecordReading, FromValueCarriesNoPosition) {
  Value v = Value::parse(R"({"x":1})");
  auto point = from_value<Point>(v);
  ASSERT_FALSE(point.has_value());
  EXPECT_EQ(point.error().to_string(), "missing field `y`");
  EXPECT_FALSE(point.error().position().has_value());

  // The same array read from text fails with "trailing characters" at the fourth element; a value
  // has no text left over, so the length is reported instead.
  Value long_array = Value::parse("[1,2,null,4]");
  EXPECT_EQ(from_value<Point>(long_array).error().to_string(),
            "invalid length 4, expected fewer elements in array");
}

TEST(RecordReading, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto value = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(), R"({"a":3,"b":2})");
  // Repeated keys that no record declares are skipped like any unknown key.
  auto point = from_str<Point>(R"({"z":1,"z":2,"x":1,"y":2})");
  EXPECT_TRUE(point.has_value());
}

TEST(Parsing, KeepsNumbersKindsAndEscapes) {
  // 1e400 is beyond the range of a double and fills columns 44 to 48. The range error is raised
  // there, before the stray x at column 49 is looked at, while the two integers before it, the
  // largest unsigned and the smallest signed 64-bit numbers, pass.
  auto value = parse(R"([18446744073709551615,-9223372036854775808,1e400x])");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().to_string(), "number out of range at line 1 column 48");

  auto ok = parse(R"([18446744073709551615,-5,2.5,"\u00e9\ud83d\ude00\n"])");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_TRUE((*ok)[0].is_number_unsigned());
  EXPECT_TRUE((*ok)[1].is_number_integer());
  EXPECT_EQ((*ok)[3].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n");
}

// Objects past a handful of keys are looked up another way; the results must not change.
TEST(Parsing, ManyKeysKeepOrderLastValuesAndEveryRepeatedMember) {
  std::string text = "{";
  for (int k = 0; k < 40; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  // Repeats of an early key, of a key added after the switch, and a third one of the first.
  text += "\"k3\":103,\"k30\":130,\n \"k3\" : 203}";
  auto document = Document::parse(text);
  ASSERT_TRUE(document.has_value()) << document.error().to_string();
  const Node root = document->root();
  const Value& value = root.value();
  ASSERT_EQ(value.size(), 40u);
  std::size_t k = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++k) {
    EXPECT_EQ(it.key(), "k" + std::to_string(k));
  }
  EXPECT_EQ(value["k3"], 203);
  EXPECT_EQ(value["k30"], 130);
  EXPECT_EQ(value["k39"], 39);

  const auto members = root.members();
  // The value keeps 40 distinct keys, but members lists all 43 entries in text order, so the three
  // repeats follow at indexes 40 to 42. k3 therefore shows up as 3, 103 and 203, and both find and
  // the value give the last of these.
  ASSERT_EQ(members.size(), 43u);
  for (std::size_t m = 0; m < 40; ++m) {
    EXPECT_FALSE(members[m].repeated) << m;
    EXPECT_EQ(members[m].value.value(), static_cast<int>(m)) << m;
  }
  EXPECT_TRUE(members[40].repeated);
  EXPECT_EQ(members[40].value.value(), 103);
  EXPECT_EQ(members[41].value.value(), 130);
  EXPECT_EQ(members[42].value.value(), 203);
  EXPECT_EQ(root.find("k3")->value(), 203);
  // On the second line the key ends at column 5 and the colon stands at 7; the error names column
  // 6, just before the colon.
  EXPECT_EQ(root.duplicate_field(members[42]).to_string(),
            "duplicate field `k3` at line 2 column 6");
}

}  // namespace
}  // namespace quorl::json
