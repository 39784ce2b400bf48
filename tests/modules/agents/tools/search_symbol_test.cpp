// search_symbol: its definition, its arguments and its JSON result, over a registry that finds
// only the test's fake servers.

#include "modules/agents/tools/search_symbol.hpp"

#include <gtest/gtest.h>

#include "json/dump.hpp"
#include "json/read.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {
namespace {

namespace fs = std::filesystem;
using korvane::test::TempDir;

// The fake language server installed as command in dir/bin.
void install_fake_server(const TempDir& dir, const std::string& command) {
  // exec replaces the shell, so the process that was started is the server itself, and "$@" hands
  // on whatever arguments it was started with.
  const auto path = dir.write("bin/" + command, "#!/bin/sh\nexec '" KORVANE_BIN_DIR
                                                "/fake-language-server' --publish none \"$@\"\n");
  // The script needs the execute bit, or it could not be run as a command.
  fs::permissions(path, fs::perms::owner_all);
}

// The log callback captures this, so a Fixture must stay where it was built. Members are destroyed
// in reverse order: the tool goes first, then its share of the registry, and the lines that the
// callback writes to outlive both. The directory goes last.
struct Fixture {
  TempDir dir;
  fs::path root = dir / "project";
  std::vector<std::string> lines;
  std::shared_ptr<lsp::LspRegistry> registry;
  std::unique_ptr<quorl::tool::ToolDyn> tool;

  explicit Fixture(const std::vector<std::string>& servers) {
    fs::create_directories(root);
    for (const auto& command : servers) install_fake_server(dir, command);
    // The search is given dir/bin and a home that does not exist, so servers installed on the
    // machine cannot change the results.
    registry = std::make_shared<lsp::LspRegistry>(
        lsp::ServerSearch{(dir / "bin").string(), dir / "no-home", {}},
        [this](const std::string& line) { lines.push_back(line); });
    tool = quorl::tool::make_tool_dyn(SearchSymbol(root.string(), registry));
  }
  // Goes from the newest line back, and gives "" when none matches, so a caller can test for
  // absence with empty().
  std::string last_line_starting(std::string_view prefix) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->starts_with(prefix)) return *it;
    }
    return "";
  }
};

TEST(SearchSymbolTool, Definition) {
  Fixture f({});
  const auto def = f.tool->definition("");
  EXPECT_EQ(def.name, "search_symbol");
  // The description is checked only at its two ends; the parameters below are compared whole.
  EXPECT_TRUE(def.description.starts_with("Search for declaration symbols (classes, functions, "));
  EXPECT_TRUE(def.description.ends_with("explain empty, partial, or kind-relaxed results."));
  EXPECT_EQ(quorl::json::dump(def.parameters),
            R"({"type":"object","required":["query"],"properties":{"query":{"type":"string",)"
            R"("description":"Symbol name or fuzzy pattern. Minimum 2 characters."},"kind":)"
            R"({"type":"string","description":"Optional filter by symbol kind (e.g. 'class', )"
            R"('function', 'interface', 'method', 'variable', 'constant', 'enum'). )"
            R"(Case-insensitive."},"limit":{"type":"integer","description":"Maximum number of )"
            R"(results. Defaults to 20, capped at 100.","default":20,"minimum":1,"maximum":100}},)"
            R"("additionalProperties":false})");
}

TEST(SearchSymbolTool, WithoutAnyLanguageEveryKeyIsStillWritten) {
  // The two servers are installed but the project is empty, so python and rust are skipped for
  // want of a marker. The other languages lack a marker too and yet report the missing server:
  // that check comes first.
  Fixture f({"pyright-langserver", "rust-analyzer"});
  // Within the raw string \n is a JSON escape, so the query really ends in a newline. The answer
  // shows it trimmed.
  const auto out = f.tool->call(R"({"query":"  Widget \n"})", {});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(
      *out,
      R"({"query":"Widget","status":"no_supported_languages","symbols":[],)"
      R"("languages_queried":[],"languages_skipped":[)"
      R"({"language":"typescript","reason":"typescript-language-server not found"},)"
      R"({"language":"go","reason":"gopls not found"},)"
      R"({"language":"php","reason":"intelephense not found"},)"
      R"({"language":"python","reason":"no project marker found (pyproject.toml, setup.py, )"
      R"x(setup.cfg, requirements.txt, Pipfile, pyrightconfig.json)"},)x"
      R"x({"language":"rust","reason":"no project marker found (Cargo.toml)"}],)x"
      R"("failures":[],"indexed_files":0,"cache_hits":0,"kind_filter_relaxed":false,"limit_applied":false})");
}

struct ArgsCase {
  const char* name;
  std::string arguments;
  std::string error;        // "" when the call succeeds
  std::string search_line;  // the search's log line when it ran
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class SearchSymbolArguments : public ::testing::TestWithParam<ArgsCase> {};

// Every case gets its own fixture, so the log lines it looks at come from one call only.
TEST_P(SearchSymbolArguments, CheckedAndNormalised) {
  const ArgsCase& c = GetParam();
  Fixture f({"rust-analyzer"});
  // An empty marker file is enough. With rust-analyzer installed as well, rust is the one language
  // that can be queried, which fixes the languages part of the log line.
  f.dir.write("project/Cargo.toml", "");
  const auto out = f.tool->call(c.arguments, {});
  if (!c.error.empty()) {
    ASSERT_FALSE(out);
    // A JSON error also carries a column that the table does not give, so only its beginning is
    // compared. The tool's own errors must match in full.
    if (out.error().is_json_error()) {
      // The reader's text, followed by where in the arguments it stopped.
      EXPECT_TRUE(out.error().to_string().starts_with(c.error + " at line 1 column "))
          << out.error().to_string();
    } else {
      EXPECT_EQ(out.error().to_string(), c.error);
    }
    // Refused arguments must stop the call before any search starts.
    EXPECT_TRUE(f.last_line_starting("lsp: symbol search").empty());
    return;
  }
  ASSERT_TRUE(out) << out.error().to_string();
  // The log line shows the arguments as the search received them, after trimming, defaults and
  // clamping.
  EXPECT_EQ(f.last_line_starting("lsp: symbol search query="), c.search_line);
}

// The minimum of 2 counts characters after trimming, not bytes: one two-byte letter is refused,
// two are accepted. A limit is clamped to 1..100, so 0 becomes 1 and 500 becomes 100, but -1
// already fails while parsing. The kind reaches the search with its space and capital intact. An
// array gives query, kind and limit by position, so ["ab", null, 5] means limit 5.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchSymbolArguments,
    ::testing::Values(
        ArgsCase{"OneCharacter", R"({"query":"a"})",
                 "ToolCallError: search_symbol error: query must be at least 2 characters", ""},
        ArgsCase{"OneCharacterInSpaces", R"({"query":"  a  "})",
                 "ToolCallError: search_symbol error: query must be at least 2 characters", ""},
        ArgsCase{"OneTwoByteCharacter", "{\"query\":\"\xC3\xA9\"}",
                 "ToolCallError: search_symbol error: query must be at least 2 characters", ""},
        ArgsCase{"TwoTwoByteCharacters", "{\"query\":\"\xC3\xA9\xC3\xA9\"}", "",
                 "lsp: symbol search query='\xC3\xA9\xC3\xA9' kind=None limit=20 "
                 "languages=[\"rust\"]"},
        ArgsCase{"LimitAbsent", R"({"query":"ab"})", "",
                 "lsp: symbol search query='ab' kind=None limit=20 languages=[\"rust\"]"},
        ArgsCase{"LimitZero", R"({"query":"ab","limit":0})", "",
                 "lsp: symbol search query='ab' kind=None limit=1 languages=[\"rust\"]"},
        ArgsCase{"LimitAboveTheCap", R"({"query":"ab","limit":500})", "",
                 "lsp: symbol search query='ab' kind=None limit=100 languages=[\"rust\"]"},
        ArgsCase{"KindNull", R"({"query":"ab","kind":null})", "",
                 "lsp: symbol search query='ab' kind=None limit=20 languages=[\"rust\"]"},
        ArgsCase{"KindUntrimmed", R"({"query":"ab","kind":" Class"})", "",
                 "lsp: symbol search query='ab' kind=Some(\" Class\") limit=20 "
                 "languages=[\"rust\"]"},
        ArgsCase{"ArrayForm", R"(["ab", null, 5])", "",
                 "lsp: symbol search query='ab' kind=None limit=5 languages=[\"rust\"]"},
        ArgsCase{"NegativeLimit", R"({"query":"ab","limit":-1})",
                 "JsonError: invalid value: integer `-1`, expected u64", ""},
        ArgsCase{"MissingQuery", R"({"kind":"class"})", "JsonError: missing field `query`", ""},
        ArgsCase{"RepeatedQuery", R"({"query":"ab","query":"cd"})",
                 "JsonError: duplicate field `query`", ""},
        ArgsCase{"NotAnObject", R"("ab")",
                 "JsonError: invalid type: string \"ab\", expected struct SearchSymbolArgs", ""},
        ArgsCase{"ShortArray", R"([])",
                 "JsonError: invalid length 0, expected struct SearchSymbolArgs with 3 elements",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::agents::tools
