#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json/debug_text.hpp"
#include "json/dump.hpp"
#include "json/string_text.hpp"
#include "text/utf8.hpp"

namespace quorl::json {
namespace {

using text::is_valid_utf8;
using text::to_valid_utf8;

// What the serializer itself writes for a value.
std::string reference(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// What the serializer itself writes for a string holding `text`.
std::string reference_quoted(const std::string& text) { return reference(Value(text)); }

std::string ours(std::string_view text) {
  std::string out = "prefix:";
  append_quoted(out, text);
  return out.substr(7);
}

// Every byte alone, every byte between letters, and a table of valid and broken sequences.
std::vector<std::string> text_cases() {
  std::vector<std::string> cases;
  for (int b = 0; b < 256; ++b) {
    cases.emplace_back(1, static_cast<char>(b));
    cases.push_back("ab" + std::string(1, static_cast<char>(b)) + "cdefghij");
  }
  const char* sequences[] = {
      "",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
      "\xC0\x80",             // overlong NUL
      "\xE0\x80\xAF",         // overlong slash
      "\xED\xA0\x80",         // surrogate
      "\xF4\x90\x80\x80",     // above U+10FFFF
      "\xE2\x82",             // cut short at the end
      "\xE2\x82x",            // cut short before a letter
      "12345678\xC3\xA9",     // after a whole ASCII word
      "1234567\xC3\xA9",      // across a word boundary
      "123456789012345\xFF",  // invalid after two words
      "\x80\x80\x80\x80\x80\x80\x80\x80\x80",
      "\"\\/\b\f\n\r\t\x7F\x1F",
  };
  for (const char* s : sequences) cases.emplace_back(s);
  return cases;
}

TEST(QuotedText, AppendQuotedWritesWhatTheSerializerWrites) {
  for (const auto& text : text_cases()) {
    EXPECT_EQ(ours(text), reference_quoted(text)) << debug_quote(text);
  }
}

// dump writes, for values of every kind nested in every way, the serializer's own text.
TEST(QuotedText, DumpWritesWhatTheSerializerWrites) {
  std::vector<Value> values = {
      Value(),
      Value(true),
      Value(0),
      Value(-42),
      Value(18446744073709551615ull),
      Value(0.1),
      Value(-0.0),
      Value(1e300),
      Value(std::numeric_limits<double>::quiet_NaN()),
      Value(2.5e-8),
      Value::object(),
      Value::array(),
      Value::parse(R"({"a":[1,{"b":null,"c":[[]],"d":{}}],"e":"f\n","":1.5})"),
  };
  Value strings_as_keys = Value::object();
  Value strings_as_values = Value::array();
  for (const auto& text : text_cases()) {
    values.emplace_back(text);
    strings_as_keys[text] = Value::array({Value(text), Value(1), Value::object({{text, false}})});
    strings_as_values.push_back(text);
  }
  values.push_back(strings_as_keys);
  values.push_back(strings_as_values);
  values.push_back(Value::array({values}));
  for (const auto& value : values) {
    const std::string expected = reference(value);
    EXPECT_EQ(dump(value), expected) << debug_quote(expected.substr(0, 200));
    std::string appended = "[1,";
    dump_into(appended, value);
    EXPECT_EQ(appended, "[1," + expected);
  }
}

TEST(QuotedText, ValidityAgreesWithTheReplacingCopy) {
  for (const auto& text : text_cases()) {
    EXPECT_EQ(is_valid_utf8(text), to_valid_utf8(text) == text) << debug_quote(text);
  }
}

TEST(QuotedText, EscapingSlicesCutAnywhereJoinsToTheWholeText) {
  // Random valid text of every class: escapes, controls, ASCII and multi-byte letters.
  const std::string alphabet[] = {"\"",
                                  "\\",
                                  "\n",
                                  "\x01",
                                  "\x7F",
                                  "a",
                                  "Z",
                                  " ",
                                  "\xC3\xA9",
                                  "\xE2\x82\xAC",
                                  "\xF0\x9F\x98\x80"};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < 20000) text += alphabet[random() % std::size(alphabet)];
  ASSERT_TRUE(is_valid_utf8(text));
  const std::string whole = reference_quoted(text);
  for (std::size_t slice : {1u, 3u, 7u, 64u, 4096u}) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size(); at += slice) {
      append_escaped_valid(out, std::string_view(text).substr(at, slice));
    }
    out += '"';
    EXPECT_EQ(out, whole) << "slices of " << slice;
  }
}

}  // namespace
}  // namespace quorl::json
