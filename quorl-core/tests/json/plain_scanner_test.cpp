#include "json/plain_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/debug_text.hpp"
#include "json/parse.hpp"

namespace quorl::json {
namespace {

// Strings are read eight bytes at a time where they are printable ASCII: a quote, an escape, a
// control character, a letter beyond ASCII or a broken sequence must stop the read at every
// offset of such a word, and the scanner must then give what the document reader gives.
TEST(PlainScanner, StringsReadAsTheDocumentReaderReadsThem) {
  const std::vector<std::string> pieces = {
      "\\\"",
      "\\\\",
      "\\/",
      "\\n",
      "\\u00e9",
      "\\ud83d\\ude00",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\x7F",
      "\x1F",
      "\t",
      "\xC3",
      "\xC3(",
      "\xE2\x82",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xC0\xAF",
      "\x80",
      "\xFF",
      "\\x",
      "\\ud800",
      "\\udc00",
      std::string(1, '\0'),
  };
  for (const auto& piece : pieces) {
    for (std::size_t before = 0; before <= 9; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text =
            "\"" + std::string(before, 'a') + piece + std::string(after, 'b') + "\"";
        SCOPED_TRACE(debug_quote(text));
        std::string out;
        PlainScanner scanner(text);
        const bool read = scanner.string(&out) && scanner.at_end();
        const auto parsed = parse(text);
        ASSERT_EQ(read, parsed.has_value());
        if (read) EXPECT_EQ(out, parsed->get<std::string>());
      }
    }
  }
}

}  // namespace
}  // namespace quorl::json
