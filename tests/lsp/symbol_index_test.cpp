// Source collection and per-file symbol indexing, against the scripted fake server (which
// answers documentSymbol from a "SYMBOLS:" line in the document itself).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "json/parse.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/indexed_symbol.hpp"
#include "modules/lsp/lsp_session.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
using lsp_testing::LineRecorder;
using lsp_testing::range_json;
using lsp_testing::TempDir;
using Json = quorl::json::Value;

// Gives a reference to the registry's row. The lookup result is dereferenced unchecked, so pass
// only an extension that has a row.
const LanguageConfig& row(std::string_view extension) { return *lookup_by_extension(extension); }

// Sorting makes the expectations independent of the order in which the directory walk meets the
// files. The order is by bytes, so "Build/b.ts" comes before "src/app.ts". The relative path is
// computed from the text alone, so a link would show under its own name.
std::vector<std::string> relative_paths(const fs::path& root, const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A name is skipped when it starts with a dot or equals a listed name as a whole. Case counts
// ("build" is skipped, "Build" is kept), a longer name such as "outs" is no match for "out", and
// the empty name is kept.
TEST(SkippedNames, TheFixedListAndHiddenNames) {
  for (const char* skipped :
       {".git", ".venv", ".x", "out", "env", "bin", "dist", "venv", "build", "vendor", "target",
        "storage", "coverage", "__pycache__", "node_modules", "storybook-static"}) {
    EXPECT_TRUE(is_skipped_dir_name(skipped)) << skipped;
  }
  for (const char* kept : {"", "Build", "Vendor", "src", "outs", "targets", "lib"}) {
    EXPECT_FALSE(is_skipped_dir_name(kept)) << kept;
  }
}

// Fixed digests pin the function itself. The index test further down compares an entry's hash with
// a result of this same function, so it could not notice a change of algorithm.
TEST(ContentHash, IsLowerCaseSha256) {
  EXPECT_EQ(content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(content_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The numbers are the protocol's SymbolKind values, 1 to 26. Both neighbours of that range and a
// negative number give "unknown" instead of failing, so a server may send a kind the table does
// not have.
TEST(SymbolKinds, NamesByNumber) {
  EXPECT_EQ(symbol_kind_name(1), "file");
  EXPECT_EQ(symbol_kind_name(5), "class");
  EXPECT_EQ(symbol_kind_name(22), "enum_member");
  EXPECT_EQ(symbol_kind_name(26), "type_parameter");
  EXPECT_EQ(symbol_kind_name(27), "unknown");
  EXPECT_EQ(symbol_kind_name(0), "unknown");
  EXPECT_EQ(symbol_kind_name(-1), "unknown");
}

TEST(FlattenTree, ParentsBeforeChildrenDepthFirst) {
  auto node = [](std::string name, std::vector<IndexedSymbolTree> children = {}) {
    IndexedSymbolTree t;
    t.symbol.name = std::move(name);
    t.children = std::move(children);
    return t;
  };
  // A holds B and D, B holds C, and E is a second root. Depth first with parents leading gives A,
  // B, C, D, E; a walk level by level would give A, E, B, D, C.
  const std::vector<IndexedSymbolTree> tree = {node("A", {node("B", {node("C")}), node("D")}),
                                               node("E")};
  std::vector<IndexedSymbol> flat;
  flatten_tree_symbols(tree, flat);
  std::vector<std::string> names;
  for (const auto& s : flat) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
}

// Five of the files written are expected back. The others fall to different rules: a skipped or
// hidden directory, a hidden file, a .d.ts declaration file, vite.config.ts, another or no
// extension, and the ignore file. "src/Main.TS" shows that the extension matches in either case,
// "Build" and "Vendor" that the directory list does not.
TEST(CollectSourceFiles, WalksTheLanguagesFilesOnly) {
  TempDir dir;
  const fs::path root = dir / ".project";  // a hidden root is still walked
  for (const char* f :
       {"src/app.ts", "src/Main.TS", "src/view.tsx", "src/types.d.ts", "vite.config.ts",
        "Build/b.ts", "Vendor/v.ts", "node_modules/m/x.ts", "target/t.ts", ".venv/v.ts",
        "lib/.hidden.ts", "build", "noext", "lib/x.js", "dist/d.ts", "ignored/i.ts"}) {
    dir.write((fs::path(".project") / f).string(), "x");
  }
  // The temporary project has no git repository, so the ignore file has to work without one.
  dir.write(".project/.ignore", "ignored/\n");
  // The link points at a file that is collected under its real name. It is missing from the
  // expected list, so the walk does not report the same source twice.
  fs::create_symlink(root / "src/app.ts", root / "src/link.ts");
  // The server path does not exist and ensure_server() is never called: collecting files needs no
  // running server.
  LspSession session(row("ts"), root, "/nonexistent", [](const std::string&) {});
  auto files = session.collect_source_files();
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(relative_paths(root, *files),
            (std::vector<std::string>{"Build/b.ts", "Vendor/v.ts", "src/Main.TS", "src/app.ts",
                                      "src/view.tsx"}));
}

// A root that cannot be walked is an error with the path and the system's message, not an empty
// list. An empty list would look like a project without sources.
TEST(CollectSourceFiles, AWalkErrorFailsTheCollection) {
  TempDir dir;
  LspSession session(row("ts"), dir / "gone", "/nonexistent", [](const std::string&) {});
  auto files = session.collect_source_files();
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error(), (dir / "gone").string() + ": No such file or directory (os error 2)");
}

// A project served by the fake server standing in for rust-analyzer.
struct FakeProject {
  // Declared first because log and root are initialised from it. Members are destroyed in reverse
  // order, so the directory and the line recorder outlive the session and the server that use
  // them.
  TempDir dir;
  fs::path log = dir / "server.log";
  LineRecorder lines;
  fs::path root = dir / "project";
  std::unique_ptr<LspSession> session;
  // A reference held beside the session. While it is set, the server object stays alive even if
  // the session lets go of its own.
  std::shared_ptr<LspServer> server;

  // The extension picks the language row and the command names the fake executable, so the two
  // have to be changed together, as the time-out test does with "py" and "pyright-langserver".
  explicit FakeProject(std::string_view extension = "rs", std::string command = "rust-analyzer") {
    fs::create_directories(root);
    // The log records what the server receives, and symbol_requests() counts from it.
    const auto binary =
        lsp_testing::write_fake_server(dir, command, {"--log", log.string(), "--publish", "none"});
    // The row's request timeout throughout: the cold limit of first requests has its own test.
    SessionWaits waits;
    waits.cold_request = std::chrono::milliseconds(0);
    session = std::make_unique<LspSession>(row(extension), root, binary, lines.sink(), waits);
    server = session->ensure_server();
  }
  // Takes a name relative to the project root and returns the full path, which
  // index_file_symbols() wants next to the relative name.
  fs::path write(const std::string& name, const std::string& content) {
    return dir.write("project/" + name, content);
  }
  // Counts since the server started, not since the last call, so tests that run several passes
  // compare running totals. The workspace/symbol request sent here is a different method and does
  // not add to the count.
  size_t symbol_requests() const {
    // Any answered request proves that everything sent before it was logged.
    EXPECT_TRUE(server->workspace_symbol("null").has_value());
    return lsp_testing::received_method(log, "textDocument/documentSymbol").size();
  }
};

// The answer is embedded in the source file that is indexed, so changing this text also changes
// the file's hash. Positions are zero-based as in the protocol: Foo spans 0:0 to 9:1 with its name
// at 0:6, and bar's name is at 2:7. The null "children" of bar has to be read as no children.
const std::string kTreeAnswer =
    "// SYMBOLS: [{\"name\":\"Foo\",\"kind\":5,\"range\":" + range_json(0, 0, 9, 1) +
    ",\"selectionRange\":" + range_json(0, 6, 0, 9) +
    ",\"children\":[{\"name\":\"bar\",\"kind\":6,"
    "\"range\":" +
    range_json(2, 4, 4, 5) + ",\"selectionRange\":" + range_json(2, 7, 2, 10) +
    ",\"children\":null}]}]\n";

// Each position gains one in line and column, so the range 0:0 to 9:1 becomes {1, 1, 10, 2}. The
// symbol's own line and column come from the start of selectionRange, which is why Foo is at 1:7
// and not at 1:1. The name path joins the parents with a slash, and a root symbol has no container
// at all.
TEST(IndexFileSymbols, TreeAnswerGivesNamePathsAndOneBasedPositions) {
  FakeProject p;
  const auto file = p.write("a.rs", kTreeAnswer);
  auto entry = p.session->index_file_symbols(*p.server, "a.rs", file);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->hash, content_hash(kTreeAnswer));
  ASSERT_EQ(entry->symbols.size(), 2u);
  EXPECT_EQ(
      entry->symbols[0],
      (IndexedSymbol{"Foo", "Foo", "a.rs", std::nullopt, "class", "rust", {1, 1, 10, 2}, 1, 7}));
  EXPECT_EQ(entry->symbols[1],
            (IndexedSymbol{"bar", "Foo/bar", "a.rs", "Foo", "method", "rust", {3, 5, 5, 6}, 3, 8}));
  // The entry keeps the nested form beside the flat list, and the name paths are filled in there
  // too.
  ASSERT_EQ(entry->tree.size(), 1u);
  ASSERT_EQ(entry->tree[0].children.size(), 1u);
  EXPECT_EQ(entry->tree[0].children[0].symbol.name_path, "Foo/bar");
}

// A flat answer has one range per symbol, so it gives both the range and the position: 1:2 to 3:4
// becomes {2, 3, 4, 5} at 2:3. The container's name is put before the symbol's in the name path.
TEST(IndexFileSymbols, FlatAnswerKeepsTheContainerAsGiven) {
  FakeProject p;
  const std::string text =
      "// SYMBOLS: "
      "[{\"name\":\"bar\",\"kind\":12,\"containerName\":\"Foo\",\"location\":{\"uri\":\"$URI\","
      "\"range\":" +
      range_json(1, 2, 3, 4) +
      "}},{\"name\":\"baz\",\"kind\":27,\"containerName\":\"\","
      "\"location\":{\"uri\":\"$URI\",\"range\":" +
      range_json(4294967295u, 0, 4294967295u, 1) +
      "}},{\"name\":\"far\",\"kind\":13,\"location\":{\"uri\":\"http://host/x.rs\",\"range\":" +
      range_json(0, 0, 0, 1) + "}}]\n";
  const auto file = p.write("src/b.rs", text);
  auto entry = p.session->index_file_symbols(*p.server, "src/b.rs", file);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  ASSERT_EQ(entry->symbols.size(), 2u);  // the entry without a local file is dropped
  EXPECT_EQ(
      entry->symbols[0],
      (IndexedSymbol{"bar", "Foo/bar", "src/b.rs", "Foo", "function", "rust", {2, 3, 4, 5}, 2, 3}));
  // The line is already the largest 32-bit value, so adding one would wrap to 0; it stays at the
  // maximum, while columns 0 and 1 become 1 and 2. The empty container is kept as an empty string,
  // not as absent, yet adds no leading slash to the name path. Kind 27 lies outside the table.
  EXPECT_EQ(entry->symbols[1], (IndexedSymbol{"baz",
                                              "baz",
                                              "src/b.rs",
                                              "",
                                              "unknown",
                                              "rust",
                                              {4294967295u, 1, 4294967295u, 2},
                                              4294967295u,
                                              1}));
  // The container shapes only the name path. No parent node is made up for Foo, which the server
  // did not list.
  EXPECT_TRUE(entry->tree[0].children.empty());
}

struct FailureCase {
  const char* name;
  std::string file;
  std::string content;  // "" with dir: a directory
  std::string message;

  // Found by GoogleTest through the argument's type. It keeps the case's content, in one row more
  // than two million bytes, out of the test output.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class IndexFileFailure : public ::testing::TestWithParam<FailureCase> {};

// Each row is a reason to give up on one file. The message starts with the relative name passed
// in, not the absolute path. No failure may leave a cache entry, and none may stop the server, not
// even the two where its answer is an error or has the wrong shape.
TEST_P(IndexFileFailure, GivesTheMessageAndLeavesTheCacheAlone) {
  const FailureCase& c = GetParam();
  FakeProject p;
  fs::path path = p.root / c.file;
  // Two markers stand for states that are not file contents: "<dir>" creates a directory and
  // "<missing>" creates nothing. Other values are written as the file's bytes.
  if (c.content == "<dir>") {
    fs::create_directories(path);
  } else if (c.content != "<missing>") {
    path = p.write(c.file, c.content);
  }
  auto entry = p.session->index_file_symbols(*p.server, c.file, path);
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error(), c.message);
  EXPECT_EQ(p.session->symbol_cache_size(), 0u);
  EXPECT_TRUE(p.server->running());
}

// The size limit is 2 * 1024 * 1024 = 2097152 bytes, so 2097153 is the smallest size refused. In
// the NotUtf8 row the byte E9 would have to open a three-byte sequence, but a line feed follows
// it.
INSTANTIATE_TEST_SUITE_P(
    Messages, IndexFileFailure,
    ::testing::Values(
        FailureCase{"Missing", "gone.rs", "<missing>",
                    "gone.rs: metadata failed: No such file or directory (os error 2)"},
        FailureCase{"Directory", "dir.rs", "<dir>", "dir.rs: not a file"},
        FailureCase{"OneByteTooLarge", "big.rs", std::string(2'097'153, 'x'),
                    "big.rs: file is larger than 2097152 bytes"},
        FailureCase{"NotUtf8", "latin1.rs", "caf\xE9\n",
                    "latin1.rs: read failed: stream did not contain valid UTF-8"},
        FailureCase{"ServerError", "err.rs", "SYMBOLS-ERROR\n",
                    "err.rs: documentSymbol failed: symbols broke (-32603)"},
        FailureCase{"AnswerOfNeitherForm", "odd.rs", "// SYMBOLS: {\"x\":1}\n",
                    "odd.rs: documentSymbol failed: invalid type: map, expected a sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndexFileSymbols, AFileOfExactlyTheLimitIsIndexed) {
  FakeProject p;
  std::string text = kTreeAnswer;
  // Padding goes after the answer line, so the server still finds that line at the start. Together
  // with the OneByteTooLarge row this fixes the limit as inclusive.
  text.resize(2'097'152, ' ');
  const auto file = p.write("edge.rs", text);
  auto entry = p.session->index_file_symbols(*p.server, "edge.rs", file);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->symbols.size(), 2u);
}

TEST(IndexFileSymbols, ALinkIsFollowed) {
  FakeProject p;
  const auto target = p.write("real.rs", kTreeAnswer);
  fs::create_symlink(target, p.root / "link.rs");
  auto entry = p.session->index_file_symbols(*p.server, "link.rs", p.root / "link.rs");
  ASSERT_TRUE(entry.has_value()) << entry.error();
  // The symbol carries the name the file was asked for by, not the name of the link's target. The
  // target lies inside the project root here; the next test has one that does not.
  EXPECT_EQ(entry->symbols[0].path, "link.rs");
}

// The link's target sits beside the project directory, so it exists and is readable but lies
// outside the root. The FIFO has no writer, and opening it for reading in the usual way would
// block, so its type has to be checked before it is opened.
TEST(IndexFileSymbols, NeitherALinkOutOfTheRootNorAFifoIsRead) {
  FakeProject p;
  p.dir.write("outside.rs", kTreeAnswer);
  fs::create_symlink(p.dir / "outside.rs", p.root / "out.rs");
  auto linked = p.session->index_file_symbols(*p.server, "out.rs", p.root / "out.rs");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "out.rs: metadata failed: Path escapes sandbox root: " +
                                (p.dir / "outside.rs").string());
  ASSERT_EQ(::mkfifo((p.root / "pipe.rs").c_str(), 0600), 0);
  auto fifo = p.session->index_file_symbols(*p.server, "pipe.rs", p.root / "pipe.rs");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error(), "pipe.rs: not a file");
  EXPECT_FALSE(p.session->cache_is_fresh("pipe.rs", p.root / "pipe.rs"));
  // Zero requests show that both paths were turned down before the server was asked anything.
  EXPECT_EQ(p.symbol_requests(), 0u);
}

// The 5000 ms are the request timeout of the Python row, which applies to the first request as
// well because FakeProject sets the cold limit to zero. The test therefore takes at least that
// long.
TEST(IndexFileSymbols, ATimeOutSkipsTheFileAndKeepsTheLiveServer) {
  FakeProject p("py", "pyright-langserver");
  const auto file = p.write("hang.py", "SYMBOLS-HANG\n");
  auto entry = p.session->index_file_symbols(*p.server, "hang.py", file);
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error(),
            "hang.py: documentSymbol timed out after 5000ms (skipped until the file changes)");
  // A slow file is no sign of a dead server: it stays, and answers for the next file.
  EXPECT_TRUE(p.server->alive());
  EXPECT_EQ(p.lines.count("lsp[python]: documentSymbol for hang.py not answered after 5000ms "
                          "\u2014 skipping the file"),
            1u);
  // This file has no scripted answer, so having a value here means that the server replied, not
  // that it found symbols.
  const auto next = p.write("next.py", "fine = 1\n");
  EXPECT_TRUE(p.session->index_file_symbols(*p.server, "next.py", next).has_value());
  // Comparing the pointers proves that the same server is still in use and was not replaced by a
  // fresh one after the time-out.
  EXPECT_EQ(p.session->ensure_server(), p.server);
}

// Three passes over one project: all files new, nothing changed, one file changed. Each pass is
// checked by its own counts and by the running total of requests the server logged.
TEST(IndexProjectSymbols, SecondPassIsServedFromTheCache) {
  FakeProject p;
  p.write("src/a.rs", kTreeAnswer);
  p.write("src/nested/c.rs", "fn main() {}\n");  // null answer: indexed, no symbols
  p.write("b.rs",
          "// SYMBOLS: [{\"name\":\"x\",\"kind\":13,\"location\":{\"uri\":\"$URI\",\"range\":" +
              range_json(0, 0, 0, 1) + "}}]\n");
  p.write("target/skip.rs", kTreeAnswer);
  p.write("big.rs", std::string(2'097'153, ' '));

  auto first = p.session->index_project_symbols(*p.server);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The three are src/a.rs, src/nested/c.rs and b.rs. The file under target/ is never collected,
  // and big.rs is collected but refused.
  EXPECT_EQ(first->indexed_files, 3u);
  EXPECT_EQ(first->cache_hits, 0u);
  // A file that fails becomes a line in errors while the pass as a whole still succeeds.
  EXPECT_EQ(first->errors, std::vector<std::string>{"big.rs: file is larger than 2097152 bytes"});
  // Foo and bar from a.rs and x from b.rs; c.rs adds none. The three requests counted next show
  // that big.rs was refused without asking the server.
  EXPECT_EQ(first->symbols.size(), 3u);
  EXPECT_EQ(p.symbol_requests(), 3u);
  for (const auto& s : first->symbols) {
    EXPECT_TRUE(s.path == "src/a.rs" || s.path == "b.rs") << s.path;
  }

  auto second = p.session->index_project_symbols(*p.server);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->indexed_files, 3u);
  // The file without symbols is a hit too, so an empty result is cached like any other and is not
  // asked for again.
  EXPECT_EQ(second->cache_hits, second->indexed_files);
  // Compares order as well as content, so results from the cache come back in the same sequence.
  EXPECT_EQ(second->symbols, first->symbols);
  EXPECT_EQ(p.symbol_requests(), 3u);

  // A changed file is asked again, its entry replaced, and it is no hit.
  p.write("src/a.rs", kTreeAnswer + "// changed\n");
  auto third = p.session->index_project_symbols(*p.server);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->indexed_files, 3u);
  // Only b.rs and c.rs are hits now. The total goes from 3 to 4 requests, and the cache stays at
  // three entries because the new one for a.rs takes the place of the old.
  EXPECT_EQ(third->cache_hits, 2u);
  EXPECT_EQ(p.symbol_requests(), 4u);
  EXPECT_EQ(p.session->symbol_cache_size(), 3u);
  EXPECT_TRUE(p.session->cache_is_fresh("src/a.rs", p.root / "src/a.rs"));

  // Dropping the server drops the cache with it.
  p.server.reset();
  // From here on symbol_requests() must not be called, since it goes through the server pointer
  // that was just reset.
  p.session->drop_server();
  EXPECT_EQ(p.session->symbol_cache_size(), 0u);
  EXPECT_FALSE(p.session->cache_is_fresh("src/a.rs", p.root / "src/a.rs"));
}

}  // namespace
}  // namespace korvane::lsp
