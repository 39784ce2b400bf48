// The project-wide symbol search against scripted fake servers standing in for each language's
// server: merging and limits, every status, the workspace/symbol fallback and its warm-up, and
// the discard of a server that does not answer it.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "lsp_test_support.hpp"
#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/lsp_registry.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::lsp::registry_search_tests {
namespace {

namespace fs = std::filesystem;
using lsp_testing::LineRecorder;
using lsp_testing::range_json;
using lsp_testing::TempDir;

// A "SYMBOLS:" line the fake server answers documentSymbol with: one top-level symbol per name,
// the n-th on line n.
std::string symbols_line(const std::vector<std::pair<std::string, int>>& symbols) {
  std::string out = "# SYMBOLS: [";
  for (size_t i = 0; i < symbols.size(); ++i) {
    const int line = static_cast<int>(i);
    if (i > 0) out += ",";
    // Names go into the JSON unescaped, so they must hold no quote or backslash. The selection
    // range (characters 4 to 8) lies inside the full range (0 to 10), as the protocol requires.
    out += "{\"name\":\"" + symbols[i].first + "\",\"kind\":" + std::to_string(symbols[i].second) +
           ",\"range\":" + range_json(line, 0, line, 10) +
           ",\"selectionRange\":" + range_json(line, 4, line, 8) + "}";
  }
  return out + "]\n";
}

// Fake servers to install: command and extra arguments of each.
using Servers = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A project under dir/project with fake servers in dir/bin, and the registry that finds them
// (and nothing of this machine's).
struct Project {
  // The order of the members matters. root is computed from dir, so dir comes first, and registry
  // comes last so that it is destroyed while the recorder behind its log sink and the directory
  // with its servers still exist.
  TempDir dir;
  fs::path root = dir / "project";
  LineRecorder lines;
  std::unique_ptr<LspRegistry> registry;

  explicit Project(const Servers& servers) {
    fs::create_directories(root);
    for (const auto& [command, args] : servers) {
      // The log is named after the command, so two servers in one project do not write to the same
      // file, and a test can find what a given server received.
      std::vector<std::string> all = {"--log", (dir / (command + ".log")).string()};
      all.insert(all.end(), args.begin(), args.end());
      lsp_testing::write_fake_server(dir, command, all);
    }
    // The row's request timeout throughout: the cold limit of first requests has its own test.
    SessionWaits waits;
    waits.cold_request = std::chrono::milliseconds(0);
    registry =
        std::make_unique<LspRegistry>(ServerSearch{(dir / "bin").string(), dir / "no-home", {}},
                                      lines.sink(), walk::GitEnvironment{}, waits);
  }
  fs::path write(const std::string& name, const std::string& content) {
    return dir.write("project/" + name, content);
  }
  SymbolSearchReport search(std::string_view query, std::optional<std::string> kind = {},
                            size_t limit = 20) {
    return registry->search_symbols(root, query, kind, limit);
  }
  // Copies of the matching log lines, in the order they were logged. Matching by prefix lets a
  // test pick one kind of message and ignore the rest.
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines.lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
};

// Reduces a match to "go:item", enough to compare the order and origin of a long list at a glance.
std::vector<std::string> described(const std::vector<SymbolMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.source + ":" + m.name);
  return out;
}

TEST(ProjectSymbolSearch, MergesEachLanguagesBestUpToTheLimit) {
  Project p(Servers{{"gopls", {}}, {"pyright-langserver", {}}});
  p.write("go.mod", "module demo\n");
  p.write("pyproject.toml", "[project]\nname = \"demo\"\n");
  // Go gets 51 symbols and Python 50, both well above the limit of 20, so the cut within a
  // language and the cut after merging both take effect.
  std::vector<std::pair<std::string, int>> go = {{"item", 12}}, python;
  for (int i = 0; i < 50; ++i) {
    go.emplace_back("item" + std::to_string(i), 12);     // functions
    python.emplace_back("Item" + std::to_string(i), 5);  // classes
  }
  p.write("main.go", symbols_line(go));
  p.write("pkg/items.py", symbols_line(python));

  const auto report = p.search("item");
  EXPECT_EQ(report.status, "matches");
  EXPECT_EQ(report.languages_queried, (std::vector<std::string>{"go", "python"}));
  EXPECT_EQ(report.indexed_files, 2u);
  // The first search finds the cache empty; the second one below gets both unchanged files from
  // it.
  EXPECT_EQ(report.cache_hits, 0u);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_FALSE(report.kind_filter_relaxed);
  // Exact name first; then the five-letter names, upper case before lower case byte-wise; cut
  // to 20 from each language's best 20.
  std::vector<std::string> expected = {"go:item"};
  // The 20 places are 1 exact name, the 10 names Item0 to Item9, and the 9 names item0 to item8.
  // item9 falls just outside, and longer names such as Item10 rank behind the five-letter ones.
  for (int i = 0; i < 10; ++i) expected.push_back("python:Item" + std::to_string(i));
  for (int i = 0; i < 9; ++i) expected.push_back("go:item" + std::to_string(i));
  EXPECT_EQ(described(report.symbols), expected);
  EXPECT_EQ(report.symbols[0],
            (SymbolMatch{"item", "item", "function", "main.go", 1, 5, "go", std::nullopt}));

  EXPECT_EQ(
      p.lines_starting("lsp: symbol search query="),
      (std::vector<std::string>{
          "lsp: symbol search query='item' kind=None limit=20 languages=[\"go\", \"python\"]"}));
  // 20 and not 51: a language's list is already cut to the limit before it is merged with the
  // others.
  EXPECT_EQ(
      p.lines_starting("lsp[go]: document-symbol"),
      (std::vector<std::string>{
          "lsp[go]: document-symbol index returned 20 matches (1 indexed files, 0 cache hits)"}));
  // The line ends with the elapsed time, which differs from run to run, so just its beginning and
  // its end are compared.
  const auto done = p.lines_starting("lsp: symbol search returned");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].starts_with("lsp: symbol search returned 20 matches across 2 language(s) ("))
      << done[0];
  EXPECT_TRUE(done[0].ends_with("ms)")) << done[0];

  // Asked for classes: Go has none, so its functions stay and the flag says so; the ranking
  // puts the exact name first and classes before functions.
  const auto classes = p.search("item", std::string("Class"));
  EXPECT_TRUE(classes.kind_filter_relaxed);
  EXPECT_EQ(classes.cache_hits, 2u);
  EXPECT_EQ(classes.symbols[0].name, "item");
  EXPECT_EQ(classes.symbols[1].name, "Item0");
  // Place 0 is the exact name and places 1 to 19 are Item0 to Item18: ten five-letter names, then
  // nine six-letter ones. No Go function but the exact match is left in the list.
  EXPECT_EQ(classes.symbols[19].name, "Item18");
  // The first search logged a line with the same prefix, so the last one belongs to this search.
  // The kind appears as it was passed, with its capital letter.
  EXPECT_EQ(p.lines_starting("lsp: symbol search query=").back(),
            "lsp: symbol search query='item' kind=Some(\"Class\") limit=20 languages=[\"go\", "
            "\"python\"]");
}

struct StatusCase {
  const char* name;
  Servers servers;
  // Path below the project and content. Marker files such as go.mod decide which languages are
  // searched, so a row that leaves one out turns that language off.
  std::vector<std::pair<std::string, std::string>> files;
  std::string query;
  std::string status;
  // The whole expected list, in order; a row without failures leaves it empty and so also asserts
  // that there are none.
  std::vector<SymbolSearchFailure> failures;
  size_t matches;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ProjectSearchStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ProjectSearchStatus, FollowsTheOutcomeOfEachLanguage) {
  const StatusCase& c = GetParam();
  // A new project per row: the count of failed starts in dead_at_start would otherwise carry over
  // from one row to the next.
  Project p(c.servers);
  for (const auto& [name, content] : c.files) p.write(name, content);
  const auto report = p.search(c.query);
  EXPECT_EQ(report.status, c.status);
  // Puts the reasons into the failure message as readable text, since they are long and often
  // differ in a few words.
  std::string seen;
  for (const auto& f : report.failures) seen += "\n" + f.language + ": " + f.reason;
  EXPECT_EQ(report.failures, c.failures) << seen;
  EXPECT_EQ(report.symbols.size(), c.matches);
}

// A single class. The query "foo" finds it despite the capital letter, and "zzz" finds nothing.
const std::string kFoo = symbols_line({{"Foo", 5}});
const std::vector<std::string> kDead = {"--exit-at-start"};
// What a language whose server died at its first start says: the cause, from the first failure on.
std::string dead_at_start(const std::string& command) {
  // The text must match in full. The server's exit status is 0, yet ending before initialize is
  // answered still counts as a failed start.
  return "language server unavailable: " + command +
         " failed 1 time in a row (last: spawn failed: initialize: service stopped (exit status: "
         "0)); "
         "another start is tried at the next call";
}

// One failed language out of two gives partial_index, whether or not the other has matches;
// index_failed needs all of them to fail. A dead server is reported even where the project has a
// marker but no source file of its language, whereas a working server without source files is no
// failure. Without a marker the language is not searched, even if its source files exist.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectSearchStatus,
    ::testing::Values(
        StatusCase{"Matches",
                   {{"rust-analyzer", {}}},
                   {{"Cargo.toml", ""}, {"src/lib.rs", kFoo}},
                   "foo",
                   "matches",
                   {},
                   1},
        StatusCase{"NoMatches",
                   {{"rust-analyzer", {}}},
                   {{"Cargo.toml", ""}, {"src/lib.rs", kFoo}},
                   "zzz",
                   "no_matches",
                   {},
                   0},
        StatusCase{"NoSourceFileIsNoFailure",
                   {{"rust-analyzer", {}}},
                   {{"Cargo.toml", ""}},
                   "foo",
                   "no_matches",
                   {},
                   0},
        StatusCase{"OneServerUnavailableBesideMatches",
                   {{"gopls", kDead}, {"rust-analyzer", {}}},
                   {{"go.mod", ""}, {"a.go", ""}, {"Cargo.toml", ""}, {"src/lib.rs", kFoo}},
                   "foo",
                   "partial_index",
                   {{"go", dead_at_start("gopls")}},
                   1},
        StatusCase{"OneOfTwoFailsWithoutMatches",
                   {{"gopls", kDead}, {"rust-analyzer", {}}},
                   {{"go.mod", ""}, {"Cargo.toml", ""}, {"src/lib.rs", kFoo}},
                   "zzz",
                   "partial_index",
                   {{"go", dead_at_start("gopls")}},
                   0},
        StatusCase{"EveryLanguageFails",
                   {{"gopls", kDead}, {"rust-analyzer", kDead}},
                   {{"go.mod", ""}, {"Cargo.toml", ""}},
                   "foo",
                   "index_failed",
                   {{"go", dead_at_start("gopls")}, {"rust", dead_at_start("rust-analyzer")}},
                   0},
        StatusCase{"NoMarker",
                   {{"rust-analyzer", {}}},
                   {{"src/lib.rs", kFoo}},
                   "foo",
                   "no_supported_languages",
                   {},
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProjectSymbolSearch, UnresolvableRootIsAWorkspaceError) {
  Project p(Servers{{"rust-analyzer", {}}});
  // Calls the registry directly, because the helper passes the project's root, which exists.
  const auto report = p.registry->search_symbols(p.dir / "gone", "foo", std::nullopt, 20);
  EXPECT_EQ(report.status, "workspace_error");
  EXPECT_EQ(report.failures,
            (std::vector<SymbolSearchFailure>{
                {"workspace",
                 "failed to canonicalize project root: No such file or directory (os error 2)"}}));
  // The root is resolved before any language is considered, so nothing is listed as queried or
  // skipped and no search line is logged.
  EXPECT_TRUE(report.languages_queried.empty());
  EXPECT_TRUE(report.languages_skipped.empty());
  EXPECT_TRUE(p.lines_starting("lsp: ").empty());
}

TEST(ProjectSymbolSearch, NoLanguageLogsAndNamesEverySkip) {
  Project p(Servers{{"rust-analyzer", {}}});
  const auto report = p.search("Widget");
  EXPECT_EQ(report.status, "no_supported_languages");
  // Four languages have neither a server nor a marker here, and the missing server is the reason
  // given: it takes precedence. Rust has its server installed, so the missing marker is named.
  EXPECT_EQ(report.languages_skipped,
            (std::vector<SymbolSearchSkip>{{"typescript", "typescript-language-server not found"},
                                           {"go", "gopls not found"},
                                           {"php", "intelephense not found"},
                                           {"python", "pyright-langserver not found"},
                                           {"rust", "no project marker found (Cargo.toml)"}}));
  EXPECT_EQ(p.lines_starting("lsp: "),
            (std::vector<std::string>{"lsp: symbol search 'Widget' \u2014 no LSP-enabled "
                                      "languages detected in project"}));
}

TEST(WorkspaceSymbolFallback, AnswersWhenEveryFileFailedToIndex) {
  // A directory of its own, because the path of the answer file is an argument of the server and
  // must be known before the project exists.
  TempDir scratch;
  const fs::path answer = scratch / "workspace-symbols.json";
  Project p(Servers{{"rust-analyzer", {"--workspace-symbol-answer", answer.string()}}});
  // The answer holds absolute URIs below the project's root, so it can be written only once the
  // project exists, and it must be there before the search starts the server.
  const std::string lib_uri = *file_uri_from_path(p.root / "src/lib.rs");
  // A local match, an entry of a remote host (left out) and one that does not match.
  scratch.write(
      "workspace-symbols.json",
      "[{\"name\":\"Widget\",\"kind\":23,\"containerName\":\"\",\"location\":{\"uri\":\"" +
          lib_uri + "\",\"range\":" + range_json(4, 0, 9, 1) +
          "}},{\"name\":\"WidgetRemote\",\"kind\":23,\"location\":{\"uri\":"
          "\"file://remote/x.rs\",\"range\":" +
          range_json(0, 0, 0, 1) + "}},{\"name\":\"Other\",\"kind\":12,\"location\":{\"uri\":\"" +
          lib_uri + "\",\"range\":" + range_json(1, 0, 1, 1) + "}}]");
  p.write("Cargo.toml", "");
  // This text makes the fake server answer documentSymbol with an error, so no file is indexed and
  // the search has to fall back on workspace/symbol.
  p.write("src/lib.rs", "SYMBOLS-ERROR\n");
  p.write("src/main.rs", "SYMBOLS-ERROR\n");

  const auto report = p.search("widget");
  EXPECT_EQ(report.status, "partial_index");
  EXPECT_EQ(report.indexed_files, 0u);
  EXPECT_EQ(report.symbols, (std::vector<SymbolMatch>{{"Widget", "Widget", "struct", "src/lib.rs",
                                                       5, 1, "rust", std::string()}}));
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].language, "rust");
  // The per-file errors, joined in walk order.
  const std::string a = "src/lib.rs: documentSymbol failed: symbols broke (-32603)";
  const std::string b = "src/main.rs: documentSymbol failed: symbols broke (-32603)";
  // Both orders are accepted, because the order in which a directory lists its files is not fixed.
  EXPECT_TRUE(report.failures[0].reason == a + "; " + b ||
              report.failures[0].reason == b + "; " + a)
      << report.failures[0].reason;
  // The failed indexing opened the files, so the server needed no warm-up.
  EXPECT_TRUE(p.lines_starting("lsp[rust]: warm-up").empty());
  // The count of matches includes those of the fallback, so it can be 1 with 0 indexed files.
  EXPECT_EQ(
      p.lines_starting("lsp[rust]: document-symbol"),
      (std::vector<std::string>{
          "lsp[rust]: document-symbol index returned 1 matches (0 indexed files, 0 cache hits)"}));
}

TEST(WorkspaceSymbolFallback, WarmsUpAServerWithNothingOpen) {
  Project p(Servers{{"rust-analyzer", {}}});
  p.write("Cargo.toml", "");
  // Too large to index (or to open); the walk leaves the hidden file out, the warm-up opens it.
  p.write("gen/huge.rs", std::string(2'097'153, 'x'));
  // Keeps the two steps apart: were this file visible to the walk, indexing would open it and no
  // warm-up would be needed.
  p.write("src/.main.rs", "fn main() {}\n");
  const auto report = p.search("ranged");
  EXPECT_EQ(report.status, "partial_index");
  EXPECT_EQ(report.failures, (std::vector<SymbolSearchFailure>{
                                 {"rust", "gen/huge.rs: file is larger than 2097152 bytes"}}));
  // The fake's default answer: one entry with a range, outside the project.
  EXPECT_EQ(described(report.symbols), (std::vector<std::string>{"rust:Ranged"}));
  // A local path outside the project is kept and stays absolute, while one below the root is shown
  // relative to it.
  EXPECT_EQ(report.symbols[0].path, "/w/a.rs");
  EXPECT_EQ(report.symbols[0].name_path, "m/Ranged");

  const auto warm = p.lines_starting("lsp[rust]: warm-up");
  const std::string uri = *file_uri_from_path(p.root / "src/.main.rs");
  // Stops the test here if a line is missing, as the checks below index into the list. The last
  // two lines carry times, so their beginnings are compared.
  ASSERT_EQ(warm.size(), 5u) << ::testing::PrintToString(warm);
  EXPECT_EQ(warm[0], "lsp[rust]: warm-up scanning 1 workspace root(s)");
  EXPECT_EQ(warm[1], "lsp[rust]: warm-up didOpen " + uri);
  EXPECT_EQ(warm[2], "lsp[rust]: warm-up opened 1 workspace(s)");
  EXPECT_TRUE(warm[3].starts_with("lsp[rust]: warm-up loaded " + uri + " (")) << warm[3];
  EXPECT_TRUE(warm[4].starts_with("lsp[rust]: warm-up complete (")) << warm[4];
}

TEST(WorkspaceSymbolFallback, WarmUpSkippedWithoutAnOpenableFile) {
  Project p(Servers{{"rust-analyzer", {}}});
  p.write("Cargo.toml", "");
  p.write("src/main.rs", "fn \xFF\n");  // not UTF-8: neither indexed nor opened
  const auto report = p.search("ranged");
  // The server is asked even though the warm-up opened nothing, and its answer counts.
  EXPECT_EQ(described(report.symbols), (std::vector<std::string>{"rust:Ranged"}));
  EXPECT_EQ(p.lines_starting("lsp[rust]: warm-up"),
            (std::vector<std::string>{"lsp[rust]: warm-up scanning 1 workspace root(s)",
                                      "lsp[rust]: warm-up skipped (no rs file found)"}));
}

// One line per server process started, so the size of the result is the number of starts. A log
// that does not exist gives an empty list, not an error.
std::vector<std::string> pids(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A request that one live server is slow or wrong on fails alone: the server stays, and so does
// the language.
TEST(WorkspaceSymbolFallback, AnUnansweredOrFailedRequestFailsAloneAndTheServerStays) {
  struct Case {
    const char* name;
    const char* arg;
    std::string reason;
    // The log line expected once per search, so twice in a row of this table.
    std::string line;
    size_t cancels;  // $/cancelRequest notifications the server got
  };
  // Two searches leave two unanswered requests, hence two cancellations. An error is an answer,
  // which leaves nothing to cancel.
  const Case cases[] = {
      {"unanswered", "--workspace-symbol-hang", "workspace/symbol timed out after 5000ms",
       "lsp[python]: workspace_symbol not answered within 5000ms \u2014 cancelled, the server is "
       "kept",
       2},
      {"error answer", "--workspace-symbol-error", "workspace/symbol failed: index broke (-32603)",
       "lsp[python]: workspace_symbol failed: index broke (-32603)", 0},
  };
  for (const auto& c : cases) {
    // New for each case, so that process ids and log lines of the previous one are not counted.
    TempDir scratch;
    const fs::path pid_log = scratch / "pids";
    Project p(Servers{{"pyright-langserver", {c.arg, "--pid-log", pid_log.string()}}});
    p.write("pyproject.toml", "");
    // The file cannot be indexed, which sends the search to workspace/symbol, the request under
    // test.
    p.write("pkg/a.py", "SYMBOLS-ERROR\n");
    // The second search shows that the first failure did not turn the language off: it reaches the
    // server again and fails for the same reason, not with an unavailable server.
    for (int search = 0; search < 2; ++search) {
      const auto report = p.search("widget");
      EXPECT_EQ(report.status, "index_failed") << c.name;
      // When the fallback fails too, its reason is reported in place of the per-file error.
      EXPECT_EQ(report.failures, (std::vector<SymbolSearchFailure>{{"python", c.reason}}))
          << c.name;
    }
    EXPECT_EQ(p.lines.count(c.line), 2u) << c.name << ::testing::PrintToString(p.lines.lines());
    // One process id after two searches: the server was neither replaced nor restarted.
    EXPECT_EQ(pids(pid_log).size(), 1u) << c.name;
    // What the server was sent up to its last answer: every unanswered request was cancelled.
    const auto session = p.registry->session_for(fs::canonical(p.root), *lookup_by_extension("py"),
                                                 p.dir / "bin/pyright-langserver");
    // A cancellation is a notification and gets no reply. The probe is a request sent after it, so
    // once it is answered the server has read what came before and its log can be counted.
    ASSERT_TRUE(session->ensure_server()->probe(
        "file:///x.py", std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(
        lsp_testing::received_method(p.dir / "pyright-langserver.log", "$/cancelRequest").size(),
        c.cancels)
        << c.name;
  }
}

TEST(WarmUp, WorkspaceRootsAreTheRootAndItsPackages) {
  TempDir dir;
  dir.write("apps/web/package.json", "{}");
  dir.write("apps/docs/readme.md", "");  // no package.json: not a workspace
  dir.write("apps/file.json", "");
  dir.write("packages/ui/package.json", "{}");
  // A link to a package that is found under packages anyway: it must not add a fourth root.
  fs::create_directory_symlink(dir / "packages/ui", dir / "apps/linked");
  const auto roots = discover_workspace_roots(dir.path());
  ASSERT_EQ(roots.size(), 3u);
  // The root comes first and needs no package.json of its own.
  EXPECT_EQ(roots[0], dir.path());
  EXPECT_EQ(roots[1], dir / "apps/web");
  EXPECT_EQ(roots[2], dir / "packages/ui");
  // A root that does not exist is still returned, alone; no error is raised.
  EXPECT_EQ(discover_workspace_roots(dir / "missing"), (std::vector<fs::path>{dir / "missing"}));
}

TEST(WarmUp, SourceFileSearchGoesThreeLevelsDown) {
  const LanguageConfig& rust = *lookup_by_extension("rs");
  TempDir dir;
  dir.write("src/a/b/c/d/too_deep.rs", "");
  dir.write("src/target/skipped.rs", "");
  dir.write("src/a/notes.txt", "");
  // Nothing qualifies yet: too_deep.rs lies four directories below src, target is passed over, and
  // notes.txt has another extension.
  EXPECT_EQ(find_source_file(dir / "src", rust), std::nullopt);
  dir.write("src/a/b/c/deepest.RS", "");
  // src/a/b/c is three levels down, the last one searched. The extension matches regardless of
  // case.
  EXPECT_EQ(find_source_file(dir / "src", rust), dir / "src/a/b/c/deepest.RS");
  EXPECT_EQ(find_source_file(dir / "nowhere", rust), std::nullopt);
}

TEST(WarmUp, ABudgetSpentOnTheFirstFileLeavesTheRestUnwaited) {
  TempDir dir;
  // The server publishes nothing, so neither file ever counts as loaded and the wait has to run
  // out.
  const auto binary = lsp_testing::write_fake_server(dir, "rust-analyzer", {"--publish", "none"});
  LineRecorder lines;
  LspSession session(*lookup_by_extension("rs"), dir.path(), binary, lines.sink());
  const auto server = session.ensure_server();
  ASSERT_TRUE(server);
  const fs::path a = dir.write("a.rs", "fn a() {}\n");
  const fs::path b = dir.write("b.rs", "fn b() {}\n");
  // try_open gives the URI the server knows the document by; a file that could not be opened would
  // give none, so both must succeed here.
  const std::vector<std::string> uris = {*session.try_open(server, a),
                                         *session.try_open(server, b)};
  // A second recorder, so that the lines of the session's own start and opens are not mixed with
  // those of the wait.
  LineRecorder waits;
  // The 200 ms are shared by both files. The first uses them up and gets a line of its own; the
  // second is not waited for and is the 1 of 2 in the closing line.
  wait_for_all_loaded(*server, uris, std::chrono::milliseconds(200), waits.sink());
  const auto got = waits.lines();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_TRUE(got[0].starts_with("lsp[rust]: warm-up timed out on " + uris[0] + " (")) << got[0];
  EXPECT_EQ(got[1], "lsp[rust]: warm-up wait budget exhausted; 1 of 2 workspaces not loaded");
  // This session belongs to no registry, so the test stops its server itself while the directory
  // and the recorders still exist.
  session.drop_server();
}

}  // namespace
}  // namespace korvane::lsp::registry_search_tests
