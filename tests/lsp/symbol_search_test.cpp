// Scoring, ranking and ordering of symbol matches, the enclosing-symbol lookup and the path
// confinement shared by the symbol tools: pure functions, no server.

#include "modules/lsp/symbol_search.hpp"

#include <gtest/gtest.h>

#include "json/json_utils.hpp"
#include "json/write.hpp"
#include "lsp_test_support.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
using lsp_testing::TempDir;

// Builds a symbol with the fields that ranking looks at. An empty name_path stands for a top-level
// symbol, whose path is its name. Range and container are left at their defaults, so tests that
// need them set them afterwards.
IndexedSymbol symbol(std::string name, std::string name_path = "", std::string_view kind = "class",
                     std::string path = "a.py") {
  IndexedSymbol s;
  s.name = std::move(name);
  s.name_path = name_path.empty() ? s.name : std::move(name_path);
  s.kind = kind;
  s.path = std::move(path);
  s.source = "python";
  return s;
}

struct RankCase {
  const char* name;
  std::string query;
  std::string symbol_name;
  std::string name_path;
  // Lower is better: 0 the name or name path itself, 1 a prefix, 2 contained somewhere, 3 the
  // characters in order with gaps, 4 a blank query.
  int score_rank;  // -1: left out by score_symbols
  // The rank from symbol_match_rank(), which has no value for "no match" and gives 3 there.
  int match_rank;

  friend void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }
};

class Ranks : public ::testing::TestWithParam<RankCase> {};

// Two functions rank the same symbol and have to agree wherever the query matches. They differ in
// what they accept: score_symbols() takes the query as typed, while symbol_match_rank() expects it
// trimmed and in lower case, so the test prepares it first.
TEST_P(Ranks, ScoreAndMatchRankAgree) {
  const RankCase& c = GetParam();
  const auto scored = score_symbols({symbol(c.symbol_name, c.name_path)}, c.query, std::nullopt);
  if (c.score_rank < 0) {
    EXPECT_TRUE(scored.empty());
  } else {
    ASSERT_EQ(scored.size(), 1u);
    EXPECT_EQ(scored[0].rank, c.score_rank);
    // With no kind asked for, each symbol counts as being of the right kind.
    EXPECT_TRUE(scored[0].kind_match);
  }
  const std::string lowered =
      quorl::text::ascii_lowercase(quorl::text::trim_unicode_whitespace(c.query));
  EXPECT_EQ(symbol_match_rank(to_symbol_match(symbol(c.symbol_name, c.name_path)), lowered),
            c.match_rank);
}

// The ranks differ in two rows. "zzz" is dropped by score_symbols() but gets 3 from
// symbol_match_rank(), and a blank query gets 4 from one and 1 from the other, as every name
// starts with the empty string. "oo/ba" is found in "Foo/bar" across the slash. "Foo/xbar" ends
// with "bar", but not right after a slash, so it ranks 2 and not 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Ranks,
    ::testing::Values(RankCase{"ExactNameIgnoringCase", "foo", "Foo", "", 0, 0},
                      RankCase{"NamePathEndsWithQuery", "bar", "bar", "Foo/bar", 0, 0},
                      RankCase{"WholeNamePath", "foo/bar", "bar", "Foo/bar", 0, 0},
                      RankCase{"TrimmedQuery", "  foo\t", "Foo", "", 0, 0},
                      RankCase{"Prefix", "foo", "FooBar", "", 1, 1},
                      RankCase{"NamePathPrefix", "foo/b", "bar", "Foo/bar", 1, 1},
                      RankCase{"Substring", "oo/ba", "bar", "Foo/bar", 2, 2},
                      RankCase{"Subsequence", "fb", "FooBar", "", 3, 3},
                      RankCase{"NoMatch", "zzz", "FooBar", "", -1, 3},
                      RankCase{"WhiteSpaceOnly", "   ", "Anything", "", 4, 1},
                      RankCase{"SuffixWithoutSlash", "bar", "xbar", "Foo/xbar", 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExactCase {
  const char* name;
  std::string query;
  std::string symbol_name;
  std::string name_path;
  std::string kind;
  Exactness expected;

  friend void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }
};

class Exactnesses : public ::testing::TestWithParam<ExactCase> {};

// A symbol named exactly is rank 0 whatever form named it; a loose one keeps the rank it had.
TEST_P(Exactnesses, EveryFormOfAMethodNamesItExactly) {
  const ExactCase& c = GetParam();
  // The name path is passed on as the row has it, possibly empty, whereas symbol() below replaces
  // an empty one with the name. exactness() has to give the right answer without that help.
  EXPECT_EQ(exactness(c.symbol_name, c.name_path, c.kind, c.query), c.expected);
  const auto scored =
      score_symbols({symbol(c.symbol_name, c.name_path, c.kind)}, c.query, std::nullopt);
  // Loose rows end here because their rank varies and some are not scored at all: "Writer.Read"
  // has a w that "(*Reader).Read" lacks, so not even the subsequence rule applies.
  if (c.expected == Exactness::kLoose) return;
  ASSERT_EQ(scored.size(), 1u);
  EXPECT_EQ(scored[0].rank, 0);
  EXPECT_EQ(scored[0].exact, c.expected);
}

constexpr auto kExact = Exactness::kExact;
constexpr auto kFolded = Exactness::kExactIgnoringCase;
constexpr auto kLoose = Exactness::kLoose;

// A method may be named bare, with its type before a slash or a dot, or with the type in
// parentheses, with or without a star. The star need not agree with the symbol's own, and type
// parameters are passed over, so "List.Push" names "(*List[T]).Push". The dotted form is for
// methods: "Circle.radius" stays loose for a field. A wrong type is loose even when the method's
// name fits.
INSTANTIATE_TEST_SUITE_P(
    Table, Exactnesses,
    ::testing::Values(
        ExactCase{"Name", "Tag", "Tag", "", "class", kExact},
        ExactCase{"NameIgnoringCase", "tag", "Tag", "", "class", kFolded},
        ExactCase{"Prefix", "Tag", "TagSet", "", "class", kLoose},
        ExactCase{"NamePath", "Circle/area", "area", "Circle/area", "method", kExact},
        ExactCase{"NestedMethodDotted", "Circle.area", "area", "Circle/area", "method", kExact},
        ExactCase{"NestedMethodPointer", "(*Circle).area", "area", "Circle/area", "method", kExact},
        ExactCase{"NestedMethodValue", "(Circle).area", "area", "Circle/area", "method", kExact},
        ExactCase{"InnerClassMethod", "Inner/m", "m", "Outer/Inner/m", "method", kExact},
        ExactCase{"InnerClassDotted", "Outer.Inner.m", "m", "Outer/Inner/m", "method", kExact},
        ExactCase{"FieldIsNoMethod", "Circle.radius", "radius", "Circle/radius", "field", kLoose},
        ExactCase{"GoMethodBare", "Read", "(*Reader).Read", "", "method", kExact},
        ExactCase{"GoMethodDotted", "Reader.Read", "(*Reader).Read", "", "method", kExact},
        ExactCase{"GoMethodSlashed", "Reader/Read", "(*Reader).Read", "", "method", kExact},
        ExactCase{"GoMethodPointer", "(*Reader).Read", "(*Reader).Read", "", "method", kExact},
        ExactCase{"GoMethodValue", "(Reader).Read", "(*Reader).Read", "", "method", kExact},
        ExactCase{"GoValueReceiverAsPointer", "(*Values).Get", "(Values).Get", "", "method",
                  kExact},
        ExactCase{"GoMethodIgnoringCase", "reader.read", "(*Reader).Read", "", "method", kFolded},
        ExactCase{"GoGenericReceiver", "List.Push", "(*List[T]).Push", "", "method", kExact},
        ExactCase{"GoOtherType", "Writer.Read", "(*Reader).Read", "", "method", kLoose},
        ExactCase{"GoFieldThroughParent", "Scanner/Scan", "scanCalled", "Scanner/scanCalled",
                  "field", kLoose},
        ExactCase{"GoSubsequenceOfField", "Reader/Read", "Reader", "ReadWriter/Reader", "field",
                  kLoose}),
    [](const auto& info) { return std::string(info.param.name); });

// The method a query names exactly comes before loose matches that rank better by the plain
// rule (prefix matches through the parent's name), and before a match that differs in case.
TEST(ExactFirst, AnExactMethodLeadsAndExactMatchesPreferTheCase) {
  // For the query "Scan" the method is exact and "scan" is exact but for case, so both get rank 0
  // and the exact one leads. "Scanner" and "Scanner/scanCalled" are prefix matches of rank 1,
  // where the shorter name comes first, 7 characters against 10.
  std::vector<IndexedSymbol> symbols = {
      symbol("scanCalled", "Scanner/scanCalled", "field"), symbol("Scanner", "", "struct"),
      symbol("scan", "", "variable"), symbol("(*Scanner).Scan", "", "method")};
  auto scored = score_symbols(symbols, "Scan", std::nullopt);
  sort_scored_symbols(scored);
  std::vector<std::string> order;
  for (const auto& s : scored) order.push_back(s.symbol.name_path);
  EXPECT_EQ(order,
            (std::vector<std::string>{"(*Scanner).Scan", "scan", "Scanner", "Scanner/scanCalled"}));

  std::vector<SymbolMatch> matches;
  for (const auto& s : symbols) matches.push_back(to_symbol_match(s));
  // This function takes the query as typed. In lower case it could no longer tell "Scan" from
  // "scan".
  sort_symbol_matches(matches, "Scan", std::nullopt);
  EXPECT_EQ(matches.front().name, "(*Scanner).Scan");
  // One result although the variable "scan" equals the query but for case: matches ignoring case
  // are returned only when none fits exactly.
  const auto exact = exact_matches(matches, "Scan");
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].name, "(*Scanner).Scan");
  EXPECT_EQ(exact_matches(matches, "scan").size(), 1u);  // the variable, byte for byte
  EXPECT_EQ(exact_matches(matches, "SCAN").size(), 2u);  // none by bytes: both ignoring case
  EXPECT_TRUE(exact_matches(matches, "Scann").empty());
}

// Each character of the first string must turn up in the second after the one found before it. An
// empty first string is always contained, and a longer one never.
TEST(Subsequence, CharactersInOrderGreedily) {
  EXPECT_TRUE(is_subsequence("", "abc"));
  EXPECT_TRUE(is_subsequence("ac", "abc"));
  EXPECT_FALSE(is_subsequence("ca", "abc"));
  // The two bytes of "é" count as one character. A comparison by single bytes would wrongly accept
  // the lone second byte tested below.
  EXPECT_TRUE(is_subsequence("\xC3\xA9z", "a\xC3\xA9xz"));  // "éz" in "aéxz"
  // The last byte of "é" alone is no character of the haystack.
  EXPECT_FALSE(is_subsequence("\xA9", "\xC3\xA9"));
  EXPECT_FALSE(is_subsequence("abcd", "abc"));
}

// Keeps the order of the list, so the comparisons below also check that filtering does not reorder
// it.
std::vector<std::string> names(const std::vector<ScoredSymbol>& scored) {
  std::vector<std::string> out;
  for (const auto& s : scored) out.push_back(s.symbol.name);
  return out;
}

// The filter works on the list in place and returns whether it gave way. It removes symbols of
// other kinds if at least one of the wanted kind is there; otherwise it leaves the list whole and
// returns true. The same kind is passed to score_symbols() first and to the filter after it.
TEST(SoftKindFilter, KeepsTheKindOrRelaxes) {
  const std::vector<IndexedSymbol> symbols = {symbol("FooClass", "", "class"),
                                              symbol("foo_fn", "", "function")};
  // Asked as "Class": ASCII case is ignored.
  auto scored = score_symbols(symbols, "foo", std::string("Class"));
  EXPECT_FALSE(apply_soft_kind_filter(scored, std::string("Class")));
  EXPECT_EQ(names(scored), (std::vector<std::string>{"FooClass"}));

  scored = score_symbols(symbols, "foo", std::string("struct"));
  EXPECT_TRUE(apply_soft_kind_filter(scored, std::string("struct")));
  EXPECT_EQ(names(scored), (std::vector<std::string>{"FooClass", "foo_fn"}));

  scored = score_symbols(symbols, "foo", std::nullopt);
  EXPECT_FALSE(apply_soft_kind_filter(scored, std::nullopt));
  EXPECT_EQ(scored.size(), 2u);

  scored = score_symbols(symbols, "zzz", std::string("struct"));
  // Nothing matched the query, so there was nothing to keep in spite of the kind: an empty list
  // does not count as relaxed.
  EXPECT_FALSE(apply_soft_kind_filter(scored, std::string("struct")));
  EXPECT_TRUE(scored.empty());

  // An empty kind prefers nothing, so everything stays and the filter counts as relaxed.
  scored = score_symbols(symbols, "foo", std::string(""));
  EXPECT_TRUE(apply_soft_kind_filter(scored, std::string("")));
  EXPECT_EQ(scored.size(), 2u);
}

// The names and paths are chosen so that each sort key decides at least one pair. Both sort
// functions, one for scored symbols and one for finished matches, are run on the same input.
TEST(Ordering, RankKindLengthNameThenPath) {
  std::vector<IndexedSymbol> symbols = {
      symbol("abcd", "", "class", "z.py"),   symbol("abc", "", "class", "b.py"),
      symbol("Abc", "", "class", "z.py"),    symbol("abc", "", "class", "a.py"),
      symbol("abc", "", "function", "0.py"), symbol("xabc", "", "class", "a.py"),
      symbol("abcdef", "", "class", "a.py")};
  auto scored = score_symbols(symbols, "abc", std::string("class"));
  sort_scored_symbols(scored);
  std::vector<std::string> order;
  for (const auto& s : scored) order.push_back(s.symbol.name + "@" + s.symbol.path);
  // The names equal to the query byte for byte come first, then the one equal ignoring case.
  EXPECT_EQ(order, (std::vector<std::string>{"abc@a.py", "abc@b.py", "abc@0.py", "Abc@z.py",
                                             "abcd@z.py", "abcdef@a.py", "xabc@a.py"}));

  std::vector<SymbolMatch> matches;
  for (const auto& s : symbols) matches.push_back(to_symbol_match(s));
  // No name equals "ABC" byte for byte, so the four three-letter names tie on exactness and the
  // kind decides next, with "Class" matching "class". That puts the function last of the four, and
  // "Abc" leads the classes because capitals sort before small letters.
  sort_symbol_matches(matches, "ABC", std::string("Class"));
  order.clear();
  for (const auto& m : matches) order.push_back(m.name + "@" + m.path);
  EXPECT_EQ(order, (std::vector<std::string>{"Abc@z.py", "abc@a.py", "abc@b.py", "abc@0.py",
                                             "abcd@z.py", "abcdef@a.py", "xabc@a.py"}));
}

// The range is set but must not appear in the JSON, which carries the position of the name alone.
TEST(SymbolMatchRecord, ContainerIsLeftOutOnlyWhenAbsent) {
  IndexedSymbol s = symbol("bar", "Foo/bar", "method");
  s.line = 3;
  s.column = 9;
  s.range = {1, 1, 9, 9};
  EXPECT_EQ(quorl::json::value_to_json_string(quorl::json::to_value(to_symbol_match(s))),
            R"({"name":"bar","name_path":"Foo/bar","kind":"method","path":"a.py","line":3,)"
            R"("column":9,"source":"python"})");
  // An empty container differs from none: the field is written as "" here and was left out above.
  s.container = "";
  EXPECT_EQ(quorl::json::value_to_json_string(quorl::json::to_value(to_symbol_match(s))),
            R"({"name":"bar","name_path":"Foo/bar","kind":"method","path":"a.py","line":3,)"
            R"("column":9,"source":"python","container":""})");
}

// The range is start line, start column, end line, end column, one-based. Names within one tree
// should differ, as the lookups below tell symbols apart by name.
IndexedSymbolTree node(std::string name, SymbolRange range,
                       std::vector<IndexedSymbolTree> kids = {}) {
  IndexedSymbolTree t;
  t.symbol = symbol(std::move(name));
  t.symbol.range = range;
  t.children = std::move(kids);
  return t;
}

TEST(SmallestEnclosingSymbol, InnermostAndLastSibling) {
  const std::vector<IndexedSymbolTree> tree = {
      node("Foo", {2, 5, 10, 1}, {node("bar", {3, 5, 5, 9}), node("baz", {7, 5, 9, 9})}),
      node("Later", {9, 1, 12, 1})};
  // Gives "-" when no symbol contains the position, so a miss can be compared like a name.
  const auto at = [&](uint32_t line, uint32_t column) {
    auto found = smallest_enclosing_symbol(tree, line, column);
    return found ? found->name : std::string("-");
  };
  EXPECT_EQ(at(2, 5), "Foo");  // the start position itself
  EXPECT_EQ(at(2, 4), "-");    // one column earlier
  EXPECT_EQ(at(4, 1), "bar");  // nested: the method
  EXPECT_EQ(at(5, 9), "bar");  // the end column is inside
  // One column past the end of bar, so the answer falls back to the parent that still contains the
  // position.
  EXPECT_EQ(at(5, 10), "Foo");
  // Position 9:5 is inside baz, nested in Foo, and also inside Later. The last sibling that
  // contains it is taken at the top level first, so baz is not the answer although its range is
  // smaller.
  EXPECT_EQ(at(9, 5), "Later");  // a later containing sibling replaces Foo
  EXPECT_EQ(at(13, 1), "-");
}

// Accepts a relative or an absolute path and returns the resolved one if it lies within the root.
// The error text repeats the path as the caller gave it.
TEST(ResolveProjectPath, ConfinedToTheRoot) {
  TempDir dir;
  dir.write("root/src/a.py", "");
  dir.write("outside.py", "");
  // Makes "src/../../etc" a directory that exists, so the error below is about leaving the root
  // and not about a missing path.
  dir.write("etc/passwd", "");
  // Canonical, because the expected values are compared with resolved paths. If the temporary
  // directory were itself reached through a link, the plain path would differ from the result.
  const fs::path root = fs::canonical(dir / "root");
  fs::create_symlink(dir / "outside.py", root / "link.py");

  // Going up is allowed as long as the end point is still inside the root.
  EXPECT_EQ(resolve_project_path(root, "src/../src/a.py"), root / "src/a.py");
  EXPECT_EQ(resolve_project_path(root, (root / "src/a.py").string()), root / "src/a.py");
  EXPECT_EQ(resolve_project_path(root, "src/../../etc").error(),
            "path escapes project root: src/../../etc");
  // The link itself lies inside the root, so links must be resolved before the check: it is the
  // target's place that counts.
  EXPECT_EQ(resolve_project_path(root, "link.py").error(), "path escapes project root: link.py");
  EXPECT_EQ(resolve_project_path(root, "missing.py").error(),
            "failed to resolve missing.py: No such file or directory (os error 2)");
  // A sibling whose name merely starts with the root's is outside it.
  dir.write("root2/x.py", "");
  // The paths have to be compared by whole components. As plain text, the path of "root2" begins
  // with that of "root" and would pass.
  EXPECT_EQ(resolve_project_path(root, "../root2/x.py").error(),
            "path escapes project root: ../root2/x.py");
}

}  // namespace
}  // namespace korvane::lsp
