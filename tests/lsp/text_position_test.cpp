// Server positions mapped to read_file's lines (line feeds only) and UTF-16 columns.

#include "modules/lsp/text_position.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::lsp {
namespace {

TEST(LinePositions, ServerLinesBecomeTheLinesReadFileShows) {
  // Each separator is three bytes in UTF-8 but a single UTF-16 unit, so it moves the columns after
  // it by one.
  const std::string ls = "\xE2\x80\xA8";  // U+2028
  const std::string ps = "\xE2\x80\xA9";  // U+2029
  struct Case {
    const char* name;
    std::string text;
    LineBreaks breaks;
    TextPosition server;
    TextPosition expected;
  };
  // Lines and columns count from 1, and a break that only the server counts still takes up a
  // column in read_file's line. In "a\rb x", server 2:3 is the x; a, CR, b and the space come
  // before it, so it maps to 1:5. The emoji counts as two units, which puts the x of its case at
  // column 7.
  const Case cases[] = {
      {"line feeds only", "a\nb\nc x\n", LineBreaks::kProtocol, {3, 3}, {3, 3}},
      {"CR LF is one break", "a\r\nb\r\nc x\r\n", LineBreaks::kProtocol, {3, 3}, {3, 3}},
      {"a lone CR ends a server line inside a read_file line",
       "a\rb x\nc\n",
       LineBreaks::kProtocol,
       {2, 3},
       {1, 5}},
      {"lines after a lone CR move up", "a\rb\nc x\n", LineBreaks::kProtocol, {3, 3}, {2, 3}},
      {"gopls counts only line feeds", "a\rb\nc x\n", LineBreaks::kLineFeed, {2, 3}, {2, 3}},
      {"tsserver's U+2028 and U+2029",
       "// a" + ls + "b" + ps + "c\nlet x\n",
       LineBreaks::kUnicode,
       {4, 5},
       {2, 5}},
      {"after U+2028 on the same line", "a" + ls + "b x\n", LineBreaks::kUnicode, {2, 3}, {1, 5}},
      {"the protocol does not count U+2028",
       "a" + ls + "b\nc x\n",
       LineBreaks::kProtocol,
       {2, 3},
       {2, 3}},
      {"units of characters beyond the BMP",
       "\xF0\x9F\x98\x80\rab x\n",
       LineBreaks::kProtocol,
       {2, 4},
       {1, 7}},
      {"a column past the line's end stops there",
       "a\rbc\nd\n",
       LineBreaks::kProtocol,
       {2, 9},
       {1, 5}},
      {"a line past the end keeps its distance", "a\rb\n", LineBreaks::kProtocol, {5, 1}, {4, 1}},
  };
  for (const auto& c : cases) {
    const LinePositions positions(c.text, c.breaks);
    EXPECT_EQ(positions.map(c.server.line, c.server.column), c.expected)
        << c.name << ": got " << positions.map(c.server.line, c.server.column).line << ":"
        << positions.map(c.server.line, c.server.column).column;
  }
}

}  // namespace
}  // namespace korvane::lsp
