// The context lines around a reference and the grouping of a file's symbols by kind.

#include "modules/lsp/references.hpp"

#include <gtest/gtest.h>

#include "json/json_utils.hpp"
#include "json/write.hpp"
#include "lsp_test_support.hpp"

namespace korvane::lsp {
namespace {

using lsp_testing::TempDir;

// Compares the text window that content_around_line cuts from a file, and the symbol groups of
// group_overview_symbols, with hand-written results. A row of the table is written to a file in a
// fresh temporary directory and read with one line of context on either side. Its expected value
// is nothing when the bytes are not text, and an empty string when the window holds no line.
// Symbol trees are built with node and compared as JSON through dump, so nesting, order and
// left-out keys are checked in one string.
struct ContextCase {
  const char* name;
  std::string text;
  uint32_t line;
  std::optional<std::string> expected;
  // Counted from 1: 900 bytes ahead of the reference give 901. With 0 a long line is cut from its
  // start.
  uint32_t column = 0;  // the reference's, on line
};

// std::string(n, c) repeats one byte; the emoji and euro rows need a whole multi-byte character
// repeated.
std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class ContentAroundLine : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContentAroundLine, NumberedLinesOfTheWindow) {
  const ContextCase& c = GetParam();
  TempDir dir;
  EXPECT_EQ(content_around_line(dir.write("f.txt", c.text), c.line, 1, c.column), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContentAroundLine,
    ::testing::Values(
        ContextCase{"Middle", "a\nb\nc\nd\n", 2, "1: a\n2: b\n3: c"},
        ContextCase{"FirstLine", "a\nb\nc\n", 1, "1: a\n2: b"},
        ContextCase{"LastLine", "a\nb\nc\n", 3, "2: b\n3: c"},
        ContextCase{"LastLineWithoutBreak", "a\nb", 2, "1: a\n2: b"},
        ContextCase{"CarriageReturnsDropped", "a\r\nb\r\nc", 2, "1: a\n2: b\n3: c"},
        ContextCase{"BeyondTheEnd", "a\nb\n", 3, "2: b"},
        ContextCase{"FarBeyondTheEnd", "a\n", 9, ""}, ContextCase{"LineZero", "a\nb\n", 0, "1: a"},
        ContextCase{"NotText", "a\xFF\n", 1, std::nullopt},
        // A neighbour of 1000 bytes keeps its first 400.
        ContextCase{
            "LongLineCutAtItsStart", "a\n" + std::string(1000, 'x') + "\n", 1,
            "1: a\n2: " + std::string(400, 'x') + " \u2026 [line cut: 400 of 1000 bytes shown]"},
        // The reference's own line keeps what is around the reference.
        ContextCase{"LongLineCutAroundTheReference",
                    std::string(900, 'x') + "ref" + std::string(1097, 'y'), 1,
                    "1: \u2026 " + std::string(100, 'x') + "ref" + std::string(297, 'y') +
                        " \u2026 [line cut: bytes 801-1200 of 2000 shown]",
                    901},
        // Columns count UTF-16 units: each emoji is two.
        ContextCase{"ColumnsInUtf16Units",
                    repeated("\U0001F600", 300) + "ref" + std::string(500, 'z'), 1,
                    "1: \u2026 " + repeated("\U0001F600", 25) + "ref" + std::string(297, 'z') +
                        " \u2026 [line cut: bytes 1101-1500 of 1703 shown]",
                    601},
        // Never inside a character: 133 of the 200 three-byte ones.
        ContextCase{
            "CutAtACharacterBoundary", repeated("\u20AC", 200), 1,
            "1: " + repeated("\u20AC", 133) + " \u2026 [line cut: 399 of 600 bytes shown]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Kept out of the table because its rows write their file first.
TEST(ContentAroundLineFile, MissingFileGivesNothing) {
  TempDir dir;
  EXPECT_EQ(content_around_line(dir / "missing.txt", 1, 1), std::nullopt);
}

IndexedSymbolTree node(std::string name, std::string_view kind, uint32_t line,
                       std::vector<IndexedSymbolTree> children = {}) {
  IndexedSymbolTree t;
  t.symbol.name = std::move(name);
  t.symbol.kind = kind;
  t.symbol.line = line;
  t.symbol.column = 1;
  t.children = std::move(children);
  return t;
}

std::string dump(const std::vector<SymbolOverviewGroup>& groups) {
  return quorl::json::value_to_json_string(quorl::json::to_value(groups));
}

TEST(GroupOverviewSymbols, KindsInByteOrderEntriesInTreeOrderToTheDepth) {
  const std::vector<IndexedSymbolTree> tree = {
      node("zeta", "function", 1),
      node(
          "Shape", "class", 3,
          {node("area", "method", 4, {node("scale", "variable", 4, {node("deep", "variable", 5)})}),
           node("Inner", "class", 6)}),
      node("alpha", "function", 9)};
  // At depth 0 the children key is absent, not empty. zeta stays ahead of alpha, as in the tree.
  EXPECT_EQ(
      dump(group_overview_symbols(tree, 0)),
      R"([{"kind":"class","symbols":[{"name":"Shape","kind":"class","line":3,"column":1}]},)"
      R"({"kind":"function","symbols":[{"name":"zeta","kind":"function","line":1,"column":1},)"
      R"({"name":"alpha","kind":"function","line":9,"column":1}]}])");
  // Depth counts from Shape: area is at 1, scale at 2, and deep at 3 is dropped, so scale has no
  // children key. Inner's group precedes area's because class sorts before method.
  EXPECT_EQ(dump(group_overview_symbols({tree[1]}, 2)),
            R"([{"kind":"class","symbols":[{"name":"Shape","kind":"class","line":3,"column":1,)"
            R"("children":[{"kind":"class","symbols":[{"name":"Inner","kind":"class","line":6,)"
            R"("column":1}]},{"kind":"method","symbols":[{"name":"area","kind":"method","line":4,)"
            R"("column":1,"children":[{"kind":"variable","symbols":[{"name":"scale",)"
            R"("kind":"variable","line":4,"column":1}]}]}]}]}]}])");
}

}  // namespace
}  // namespace korvane::lsp
