// find_referencing_symbols and get_symbols_overview: their arguments, the answers that need no
// server, and the lookups against a scripted fake server (which answers documentSymbol and
// references from "SYMBOLS:" and "REFERENCES:" lines of the document itself).

#include <gtest/gtest.h>

#include "../../../lsp/lsp_test_support.hpp"
#include "json/dump.hpp"
#include "modules/agents/tools/find_referencing_symbols.hpp"
#include "modules/agents/tools/get_symbols_overview.hpp"
#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"
#include "tool/tool.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::agents::tools::symbol_tools_tests {
namespace {

namespace fs = std::filesystem;
using korvane::test::TempDir;
using lsp::lsp_testing::range_json;
using lsp::lsp_testing::symbol_json;

std::string location_json(const std::string& uri, int line, int column) {
  return "{\"uri\":\"" + uri + "\",\"range\":" + range_json(line, column, line, column + 3) + "}";
}

// A project with the fake server installed as rust-analyzer (and nothing of this machine's).
struct Fixture {
  TempDir dir;
  fs::path root = dir / "project";
  // The registry is shared with both tools, so each of them works on the same project and the same
  // servers.
  std::shared_ptr<lsp::LspRegistry> registry;
  std::unique_ptr<quorl::tool::ToolDyn> references;
  std::unique_ptr<quorl::tool::ToolDyn> overview;

  // Without the server the bin directory is not even created, and a lookup of rust-analyzer finds
  // nothing. No project marker is written in either case; a test that needs one adds Cargo.toml
  // itself.
  explicit Fixture(bool with_server = true) {
    fs::create_directories(root);
    if (with_server) {
      // exec leaves one process, the server itself. The script passes on no arguments of its
      // caller, only the fixed option.
      const auto path = dir.write("bin/rust-analyzer", "#!/bin/sh\nexec '" KORVANE_BIN_DIR
                                                       "/fake-language-server' --publish empty\n");
      fs::permissions(path, fs::perms::owner_all);
    }
    // The row's request timeout throughout: the cold limit of first requests has its own test.
    lsp::SessionWaits waits;
    // Has to be set before the registry below is built, as that is where the waits are handed
    // over.
    waits.cold_request = std::chrono::milliseconds(0);
    registry = std::make_shared<lsp::LspRegistry>(
        lsp::ServerSearch{(dir / "bin").string(), dir / "no-home", {}}, [](const std::string&) {},
        walk::GitEnvironment{}, waits);
    references = quorl::tool::make_tool_dyn(FindReferencingSymbols(root.string(), registry));
    overview = quorl::tool::make_tool_dyn(GetSymbolsOverview(root.string(), registry));
  }
  fs::path write(const std::string& name, const std::string& content) {
    return dir.write("project/" + name, content);
  }
  // Goes by the absolute path under root and needs no existing file, so a document can name the
  // URI of one that is written after it.
  std::string uri(const std::string& name) const { return *lsp::file_uri_from_path(root / name); }
  // Folds success and failure into one string, so a single comparison covers both. The "error: "
  // prefix keeps a refused call apart from an answer whose JSON reports a failure status.
  static std::string call(const quorl::tool::ToolDyn& tool, const std::string& args) {
    auto out = tool.call(args, {});
    return out ? *out : "error: " + out.error().to_string();
  }
};

struct NoServerCase {
  const char* name;
  bool overview;  // else references
  std::string arguments;
  std::string expected;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const NoServerCase& c, std::ostream* os) { *os << c.name; }

class WithoutServers : public ::testing::TestWithParam<NoServerCase> {};

TEST_P(WithoutServers, AnswerExactly) {
  const NoServerCase& c = GetParam();
  Fixture f(false);
  f.write("README.md", "# Notes\n");
  f.write("Makefile", "all:\n");
  f.write("src/lib.rs", "fn a() {}\n");
  // The file beside the project does exist, so a refusal can only come from its place and not from
  // its absence.
  f.dir.write("outside.rs", "fn b() {}\n");
  EXPECT_EQ(Fixture::call(c.overview ? *f.overview : *f.references, c.arguments), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WithoutServers,
    ::testing::Values(
        NoServerCase{"OverviewOfMarkdown", true, R"x({"path":" README.md "})x",
                     R"x({"path":"README.md","status":"unsupported_language","source":null,)x"
                     R"x("symbols":[],"failures":[{"language":"workspace","reason":)x"
                     R"x("unsupported file extension"}]})x"},
        NoServerCase{"OverviewWithoutExtension", true, R"x({"path":"Makefile"})x",
                     R"x({"path":"Makefile","status":"unsupported_language","source":null,)x"
                     R"x("symbols":[],"failures":[{"language":"workspace","reason":)x"
                     R"x("file has no extension"}]})x"},
        NoServerCase{"OverviewOfAFolder", true, R"x({"path":"src","depth":2})x",
                     R"x({"path":"src","status":"not_file","source":null,"symbols":[],)x"
                     R"x("failures":[]})x"},
        NoServerCase{"OverviewOutsideTheRoot", true, R"x(["../outside.rs"])x",
                     R"x({"path":"../outside.rs","status":"workspace_error","source":null,)x"
                     R"x("symbols":[],"failures":[{"language":"workspace","reason":)x"
                     R"x("path escapes project root: ../outside.rs"}]})x"},
        NoServerCase{"OverviewOfAMissingFile", true, R"x({"path":"gone.rs"})x",
                     R"x({"path":"gone.rs","status":"workspace_error","source":null,"symbols":[],)x"
                     R"x("failures":[{"language":"workspace","reason":"failed to resolve )x"
                     R"x(gone.rs: No such file or directory (os error 2)"}]})x"},
        NoServerCase{"OverviewWithoutServer", true, R"x({"path":"src/lib.rs"})x",
                     R"x({"path":"src/lib.rs","status":"unsupported_language","source":null,)x"
                     R"x("symbols":[],"failures":[{"language":"workspace","reason":)x"
                     R"x("rust-analyzer not found"}]})x"},
        NoServerCase{"OverviewBlankPath", true, R"x({"path":"  "})x",
                     "error: ToolCallError: get_symbols_overview error: path is required"},
        // The system would end the path at the NUL and answer for src/lib.rs.
        NoServerCase{"OverviewPathWithNul", true,
                     R"x({"path":"src/lib.rs\u0000../../etc/passwd"})x",
                     "error: ToolCallError: get_symbols_overview error: Path contains a NUL byte: "
                     "src/lib.rs\\0../../etc/passwd"},
        NoServerCase{"ReferencesPathWithNul", false,
                     R"x({"query":"a","path":"src/lib.rs\u0000.md","line":1,"column":4})x",
                     "error: ToolCallError: find_referencing_symbols error: Path contains a NUL "
                     "byte: src/lib.rs\\0.md"},
        NoServerCase{"ReferencesInMarkdownByPosition", false,
                     R"x({"query":"Notes","path":"README.md","line":1,"column":3})x",
                     R"x({"query":"Notes","status":"unsupported_language","target":null,)x"
                     R"x("references":[],"candidates":[],"failures":[{"language":"workspace",)x"
                     R"x("reason":"unsupported file extension"}],"limit_applied":false})x"},
        NoServerCase{"ReferencesInMarkdownByName", false,
                     R"x({"query":"Notes","path":"README.md"})x",
                     R"x({"query":"Notes","status":"unsupported_language","target":null,)x"
                     R"x("references":[],"candidates":[],"failures":[],"limit_applied":false})x"},
        NoServerCase{"ReferencesInAFolder", false, R"x({"query":"a","path":"src"})x",
                     R"x({"query":"a","status":"not_file","target":null,"references":[],)x"
                     R"x("candidates":[],"failures":[],"limit_applied":false})x"},
        NoServerCase{"ReferencesOutsideTheRoot", false,
                     R"x({"query":"b","path":"src/../../outside.rs","line":1,"column":4})x",
                     R"x({"query":"b","status":"workspace_error","target":null,"references":[],)x"
                     R"x("candidates":[],"failures":[{"language":"workspace","reason":)x"
                     R"x("path escapes project root: src/../../outside.rs"}],)x"
                     R"x("limit_applied":false})x"},
        NoServerCase{"ReferencesAtPositionWithoutServer", false,
                     R"x({"query":"a","path":"src/lib.rs","line":1,"column":4})x",
                     R"x({"query":"a","status":"unsupported_language","target":null,)x"
                     R"x("references":[],"candidates":[],"failures":[{"language":"rust",)x"
                     R"x("reason":"rust-analyzer not found"}],"limit_applied":false})x"},
        NoServerCase{"ReferencesByNameWithoutServer", false, R"x({"query":"a"})x",
                     R"x({"query":"a","status":"unsupported_language","target":null,)x"
                     R"x("references":[],"candidates":[],"failures":[],"limit_applied":false})x"},
        NoServerCase{"PositionWithoutPath", false, R"x({"query":"a","line":1,"column":1})x",
                     "error: ToolCallError: find_referencing_symbols error: exact lookup "
                     "requires path, line, and column"},
        NoServerCase{"LineWithoutColumn", false, R"x({"query":"a","path":"src/lib.rs","line":1})x",
                     "error: ToolCallError: find_referencing_symbols error: exact lookup "
                     "requires path, line, and column"},
        NoServerCase{"ColumnWithoutLine", false, R"x({"query":"a","column":1})x",
                     "error: ToolCallError: find_referencing_symbols error: exact lookup "
                     "requires path, line, and column"},
        NoServerCase{"BlankQuery", false, R"x({"query":" \t "})x",
                     "error: ToolCallError: find_referencing_symbols error: query is required"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SymbolToolArgs, ArraysMayLeaveOutTrailingValues) {
  // Only the query is required in the array form; every later value may be left out.
  EXPECT_TRUE(quorl::json::from_str<FindReferencingSymbolsArgs>(R"x(["q"])x"));
  auto full =
      quorl::json::from_str<FindReferencingSymbolsArgs>(R"x(["q","function","a.rs",3,4,9,true])x");
  ASSERT_TRUE(full);
  // The fourth value is the line and the last one include_declaration. Checking these two catches
  // a shift in the order of the fields.
  EXPECT_EQ(full->line, 3u);
  EXPECT_EQ(full->include_declaration, true);
  auto empty = quorl::json::from_str<FindReferencingSymbolsArgs>("[]");
  ASSERT_FALSE(empty);
  // An empty array lacks even the required first value. The message gives the full number of
  // fields, not the smallest accepted one.
  EXPECT_EQ(empty.error().message(),
            "invalid length 0, expected struct FindReferencingSymbolsArgs with 7 elements");
  auto overview_empty = quorl::json::from_str<GetSymbolsOverviewArgs>("[]");
  ASSERT_FALSE(overview_empty);
  EXPECT_EQ(overview_empty.error().message(),
            "invalid length 0, expected struct GetSymbolsOverviewArgs with 2 elements");
  // As an object the missing field is named; as an array only the length is reported.
  auto missing = quorl::json::from_str<GetSymbolsOverviewArgs>(R"x({"depth":1})x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `path`");
}

// lib.rs: struct Foo (lines 1-6) holding method bar (line 3), function baz (line 8); main.rs
// calls bar twice and refers to Foo once.
struct RustProject : Fixture {
  // The base Fixture is complete before this body runs, so uri() already knows the root. The empty
  // Cargo.toml marks the project as a Rust one.
  RustProject() {
    write("Cargo.toml", "");
    // Two places in main.rs, then a file outside the project, then a URI that is not a file at
    // all. The list belongs to the document and not to a symbol, so a lookup of baz gets the same
    // locations as one of bar.
    const std::string lib_refs = "[" + location_json(uri("src/main.rs"), 2, 4) + "," +
                                 location_json(uri("src/main.rs"), 3, 8) + "," +
                                 location_json("file:///elsewhere/x.rs", 0, 0) + "," +
                                 location_json("untitled:Scratch", 0, 0) + "]";
    write("src/lib.rs", "// SYMBOLS: [" +
                            symbol_json("Foo", 23, 0, 5, symbol_json("bar", 6, 2, 4)) + "," +
                            symbol_json("baz", 12, 7, 8) +
                            "]\n"
                            "// REFERENCES: " +
                            lib_refs +
                            "\n"
                            "    fn bar() {}\n"
                            "\n"
                            "\n"
                            "\n"
                            "\n"
                            "fn baz() {}\n"
                            "\n");
    write("src/main.rs", "// SYMBOLS: [" + symbol_json("main", 12, 1, 4) +
                             "]\n"
                             "fn main() {\n"
                             "    bar();\n"
                             "        bar();\n"
                             "}\n");
  }
};

TEST(FindReferencingSymbols, ByNameGivesTheTargetItsReferencesAndTheirContext) {
  RustProject p;
  // The locations outside the project (a file elsewhere, a document that is no file) are left
  // out, so the limit of 3 cuts nothing.
  EXPECT_EQ(
      Fixture::call(*p.references, R"x({"query":"foo/bar","limit":3})x"),
      R"x({"query":"foo/bar","status":"matches","target":{"name":"bar","name_path":"Foo/bar",)x"
      R"x("kind":"method","path":"src/lib.rs","line":3,"column":5,"source":"rust",)x"
      R"x("container":"Foo"},"references":[)x"
      R"x({"path":"src/main.rs","line":3,"column":5,"source":"rust","referencing_symbol":)x"
      R"x({"name":"main","name_path":"main","kind":"function","path":"src/main.rs","line":2,)x"
      R"x("column":5,"source":"rust"},"content_around_reference":"2: fn main() {\n3:     bar();\n)x"
      R"x(4:         bar();"},)x"
      R"x({"path":"src/main.rs","line":4,"column":9,"source":"rust","referencing_symbol":)x"
      R"x({"name":"main","name_path":"main","kind":"function","path":"src/main.rs","line":2,)x"
      R"x("column":5,"source":"rust"},"content_around_reference":"3:     bar();\n4:         bar();)x"
      R"x(\n5: }"}],)x"
      R"x("candidates":[{"name":"bar","name_path":"Foo/bar","kind":"method","path":"src/lib.rs",)x"
      R"x("line":3,"column":5,"source":"rust","container":"Foo"}],"failures":[],)x"
      R"x("limit_applied":false})x");
}

// What one lookup by name should give. The candidates are compared in order, so a case also fixes
// their ranking; references is only a count.
struct ByNameCase {
  const char* name;
  std::string arguments;
  std::string status;
  std::vector<std::string> candidates;  // name@path
  size_t references;
  bool limit_applied;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const ByNameCase& c, std::ostream* os) { *os << c.name; }

class ByName : public ::testing::TestWithParam<ByNameCase> {};

// Each case builds the whole project anew and starts from a fresh registry, so no symbols found by
// one case can reach the next.
TEST_P(ByName, SettlesOneTargetOrExplains) {
  const ByNameCase& c = GetParam();
  RustProject p;
  const auto text = Fixture::call(*p.references, c.arguments);
  // The answer is parsed and compared by key, as the cases differ in a few fields only. The text
  // goes along with each check to show the whole answer on failure.
  const auto out = quorl::json::parse(text);
  ASSERT_TRUE(out) << text;
  EXPECT_EQ((*out)["status"], c.status) << text;
  std::vector<std::string> candidates;
  for (const auto& m : (*out)["candidates"]) {
    candidates.push_back(m["name"].get<std::string>() + "@" + m["path"].get<std::string>());
  }
  EXPECT_EQ(candidates, c.candidates) << text;
  EXPECT_EQ((*out)["references"].size(), c.references) << text;
  EXPECT_EQ((*out)["limit_applied"], c.limit_applied) << text;
  // Only a settled target may be reported, and "matches" and "no_references" are the statuses that
  // have one. For the others the key is present but null.
  if (c.status != "matches" && c.status != "no_references") {
    EXPECT_TRUE((*out)["target"].is_null()) << text;
  }
}

// Limits are clamped as the baz cases show. Of the two references inside the project, limit 0
// counts as 1 and drops one, so limit_applied is true; 500 drops none, so it is false. A path of
// blanks counts as no path, and the line and column beside it are then ignored: the lookup goes by
// name and is not refused as an incomplete position.
INSTANTIATE_TEST_SUITE_P(
    Table, ByName,
    ::testing::Values(
        // "ba" starts both bar and baz: the same rank, so by name.
        ByNameCase{"Ambiguous",
                   R"x({"query":"ba"})x",
                   "ambiguous_target",
                   {"bar@src/lib.rs", "baz@src/lib.rs"},
                   0,
                   false},
        // The kind leaves baz alone, but "ba" does not name it: a candidate, no target.
        ByNameCase{"KindNarrowsIgnoringCase",
                   R"x({"query":"ba","kind":"Function"})x",
                   "ambiguous_target",
                   {"baz@src/lib.rs"},
                   0,
                   false},
        ByNameCase{"KindThatNothingHas",
                   R"x({"query":"ba","kind":"enum"})x",
                   "target_not_found",
                   {},
                   0,
                   false},
        ByNameCase{"NothingMatches", R"x({"query":"zzz"})x", "target_not_found", {}, 0, false},
        ByNameCase{"FileFilter",
                   R"x({"query":"main","path":"src/main.rs"})x",
                   "matches",
                   {"main@src/main.rs"},
                   1,
                   false},
        ByNameCase{"LimitZeroIsOne",
                   R"x({"query":"baz","limit":0})x",
                   "matches",
                   {"baz@src/lib.rs"},
                   1,
                   true},
        ByNameCase{"LimitAboveTheCap",
                   R"x({"query":"baz","limit":500})x",
                   "matches",
                   {"baz@src/lib.rs"},
                   2,
                   false},
        ByNameCase{"BlankPathIsNoFilter",
                   R"x({"query":"baz","path":" ","line":1,"column":1})x",
                   "matches",
                   {"baz@src/lib.rs"},
                   2,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// With path, line and column given, the query has no part in finding the target: "x" names nothing
// in the project and both lookups still succeed.
TEST(FindReferencingSymbols, ExactPositionOutsideEverySymbolStillAsks) {
  RustProject p;
  p.write("src/util.rs", "// REFERENCES: null\n\n\n\nfn util() {}\n");
  EXPECT_EQ(
      Fixture::call(*p.references, R"x({"query":"x","path":"src/util.rs","line":3,"column":1})x"),
      R"x({"query":"x","status":"no_references","target":{"path":"src/util.rs","line":3,)x"
      R"x("column":1,"source":"rust"},"references":[],"candidates":[],"failures":[],)x"
      R"x("limit_applied":false})x");
  // By position inside the struct: the innermost symbol there is the target.
  const auto out = *quorl::json::parse(
      Fixture::call(*p.references, R"x({"query":"x","path":"src/lib.rs","line":4,"column":2})x"));
  EXPECT_EQ(out["status"], "matches");
  // The target keeps the line and column that were asked for, 4 and 2, while a lookup by name
  // reports where bar is declared, 3 and 5.
  EXPECT_EQ(quorl::json::dump(out["target"]),
            R"x({"name":"bar","name_path":"Foo/bar","kind":"method","path":"src/lib.rs",)x"
            R"x("line":4,"column":2,"source":"rust","container":"Foo"})x");
  // Candidates come from matching names, which a lookup by position does not do.
  EXPECT_TRUE(out["candidates"].empty());
}

// Runs for the full ten seconds of the request timeout, since the fixture sets the separate wait
// for first requests to zero.
TEST(FindReferencingSymbols, AServerThatDoesNotAnswerFailsTheLookup) {
  RustProject p;
  // The marker in the document makes the server leave the references request unanswered. The
  // timeout must end up as a failure entry for the language, with no target, and not as an empty
  // list of references.
  p.write("src/slow.rs", "// REFERENCES-HANG\n");
  EXPECT_EQ(
      Fixture::call(*p.references, R"x({"query":"x","path":"src/slow.rs","line":1,"column":1})x"),
      R"x({"query":"x","status":"references_failed","target":null,"references":[],)x"
      R"x("candidates":[],"failures":[{"language":"rust","reason":)x"
      R"x("textDocument/references timed out after 10000ms"}],"limit_applied":false})x");
}

// Symbols are grouped by kind, and the function group comes before the struct group although Foo
// stands first in the file.
TEST(GetSymbolsOverview, GroupsByKindToTheDepth) {
  RustProject p;
  p.write("src/empty.rs", "");
  // Without a depth only the top level is listed: Foo appears with no children key at all.
  EXPECT_EQ(
      Fixture::call(*p.overview, R"x({"path":"src/lib.rs"})x"),
      R"x({"path":"src/lib.rs","status":"matches","source":"rust","symbols":[)x"
      R"x({"kind":"function","symbols":[{"name":"baz","kind":"function","line":8,"column":5}]},)x"
      R"x({"kind":"struct","symbols":[{"name":"Foo","kind":"struct","line":1,"column":5}]}],)x"
      R"x("failures":[]})x");
  // A depth beyond the nesting is accepted. bar now appears under Foo, in a group by kind of its
  // own, just as at the top level.
  EXPECT_EQ(
      Fixture::call(*p.overview, R"x({"path":"src/lib.rs","depth":7})x"),
      R"x({"path":"src/lib.rs","status":"matches","source":"rust","symbols":[)x"
      R"x({"kind":"function","symbols":[{"name":"baz","kind":"function","line":8,"column":5}]},)x"
      R"x({"kind":"struct","symbols":[{"name":"Foo","kind":"struct","line":1,"column":5,)x"
      R"x("children":[{"kind":"method","symbols":[{"name":"bar","kind":"method","line":3,)x"
      R"x("column":5}]}]}]}],"failures":[]})x");
  // A file without symbols is a valid answer with the status no_matches and no failures, to be
  // kept apart from the failed request below.
  EXPECT_EQ(Fixture::call(*p.overview, R"x({"path":"src/empty.rs"})x"),
            R"x({"path":"src/empty.rs","status":"no_matches","source":"rust","symbols":[],)x"
            R"x("failures":[]})x");
  // Here the server itself answers with an error. The status becomes index_failed, the reason
  // carries the file and the server's message and code, and the source is still rust because a
  // server was found.
  p.write("src/broken.rs", "SYMBOLS-ERROR\n");
  EXPECT_EQ(Fixture::call(*p.overview, R"x({"path":"src/broken.rs"})x"),
            R"x({"path":"src/broken.rs","status":"index_failed","source":"rust","symbols":[],)x"
            R"x("failures":[{"language":"rust","reason":"src/broken.rs: documentSymbol failed: )x"
            R"x(symbols broke (-32603)"}]})x");
}

// The server is installed this time, so the check gets as far as the project marker. Without
// Cargo.toml the language counts as unsupported, and the reason names the file that would have to
// exist.
TEST(GetSymbolsOverview, NoMarkerNamesTheLanguagesMarkers) {
  Fixture f;
  f.write("src/lib.rs", "fn a() {}\n");
  EXPECT_EQ(
      Fixture::call(*f.overview, R"x({"path":"src/lib.rs"})x"),
      R"x({"path":"src/lib.rs","status":"unsupported_language","source":null,"symbols":[],)x"
      R"x("failures":[{"language":"workspace","reason":"no project marker found (Cargo.toml)"}]})x");
}

}  // namespace
}  // namespace korvane::agents::tools::symbol_tools_tests
