// The context lines around a reference and the grouping of a file's symbols by kind.

#include "modules/lsp/references.hpp"

#include <gtest/gtest.h>

#include "json/json_utils.hpp"
#include "json/write.hpp"
#include "lsp_test_support.hpp"

namespace korvane::lsp {
namespace {

using lsp_testing::TempDir;

struct ContextCase {
  const char* name;
  std::string text;
  uint32_t line;
  std::optional<std::string> expected;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class ContentAroundLine : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContentAroundLine, NumberedLinesOfTheWindow) {
  const ContextCase& c = GetParam();
  TempDir dir;
  EXPECT_EQ(content_around_line(dir.write("f.txt", c.text), c.line, 1), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContentAroundLine,
    ::testing::Values(ContextCase{"Middle", "a\nb\nc\nd\n", 2, "1: a\n2: b\n3: c"},
                      ContextCase{"FirstLine", "a\nb\nc\n", 1, "1: a\n2: b"},
                      ContextCase{"LastLine", "a\nb\nc\n", 3, "2: b\n3: c"},
                      ContextCase{"LastLineWithoutBreak", "a\nb", 2, "1: a\n2: b"},
                      ContextCase{"CarriageReturnsDropped", "a\r\nb\r\nc", 2, "1: a\n2: b\n3: c"},
                      ContextCase{"BeyondTheEnd", "a\nb\n", 3, "2: b"},
                      ContextCase{"FarBeyondTheEnd", "a\n", 9, ""},
                      ContextCase{"LineZero", "a\nb\n", 0, "1: a"},
                      ContextCase{"NotText", "a\xFF\n", 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(
      dump(group_overview_symbols(tree, 0)),
      R"([{"kind":"class","symbols":[{"name":"Shape","kind":"class","line":3,"column":1}]},)"
      R"({"kind":"function","symbols":[{"name":"zeta","kind":"function","line":1,"column":1},)"
      R"({"name":"alpha","kind":"function","line":9,"column":1}]}])");
  EXPECT_EQ(dump(group_overview_symbols({tree[1]}, 2)),
            R"([{"kind":"class","symbols":[{"name":"Shape","kind":"class","line":3,"column":1,)"
            R"("children":[{"kind":"class","symbols":[{"name":"Inner","kind":"class","line":6,)"
            R"("column":1}]},{"kind":"method","symbols":[{"name":"area","kind":"method","line":4,)"
            R"("column":1,"children":[{"kind":"variable","symbols":[{"name":"scale",)"
            R"("kind":"variable","line":4,"column":1}]}]}]}]}]}])");
}

}  // namespace
}  // namespace korvane::lsp
