/*
 * Checks how server executables are found and what the registry does with them: its start-up
 * lines, its sessions and its choice of a language for a file. PATH and the home directory are
 * passed in as values, so the tests build both in a temporary directory. The system-wide fallback
 * directories are still searched, which is why the discovery tests look for a made-up command.
 * Registry tests read its log through a LineRecorder, where the start-up lines come before those
 * of sessions.
 */
#include "modules/lsp/lsp_registry.hpp"

#include <gtest/gtest.h>

#include "lsp_test_support.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;

// No such command exists in the system-wide fallback directories.
constexpr const char* kCommand = "korvane-test-language-server";

TEST(ServerDiscovery, SearchOrder) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  // Writes a script below the temporary directory and makes it either executable or only readable,
  // which is the difference the PATH search has to notice.
  const auto put = [&](const std::string& relative, bool executable = true) {
    const auto file = dir.write(relative, "#!/bin/sh\n");
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read);
    return file;
  };
  const fs::path on_path = put("a/" + std::string(kCommand));
  put("plain/" + std::string(kCommand), false);
  const fs::path cargo = put("home/.cargo/bin/" + std::string(kCommand));
  const fs::path go = put("home/go/bin/" + std::string(kCommand));
  // The match comes last on purpose. Before it stand a directory that does not exist, an empty
  // element from the double colon and a directory whose file is not executable, and the search
  // must get past all three.
  const std::string path_var = (dir.path() / "empty").string() +
                               "::" + (dir.path() / "plain").string() + ":" +
                               (dir.path() / "a").string();

  // The copies below home exist as well, so this also shows that PATH goes first.
  EXPECT_EQ(find_server_executable(kCommand, {path_var, home}), on_path);
  // A file that is not executable is passed over on PATH, but the fallbacks only ask for existence.
  EXPECT_EQ(find_server_executable(kCommand, {(dir.path() / "plain").string(), home}), cargo);
  fs::permissions(cargo, fs::perms::owner_read);
  EXPECT_EQ(find_server_executable(kCommand, {"", home}), cargo);
  fs::remove(cargo);
  // With the cargo copy gone the one in go/bin is found, which fixes the order of the two.
  EXPECT_EQ(find_server_executable(kCommand, {"", home}), go);
  // Without a home directory the fallbacks below it are left out, though the go copy still exists.
  EXPECT_EQ(find_server_executable(kCommand, {"", std::nullopt}), std::nullopt);
  EXPECT_EQ(find_server_executable(kCommand, {"", dir.path() / "nowhere"}), std::nullopt);
}

TEST(ServerDiscovery, ToolchainsInListingOrder) {
  TempDir dir;
  const fs::path home = dir.path();
  dir.write(".rustup/toolchains/stable/bin/" + std::string(kCommand), "");
  dir.write(".rustup/toolchains/nightly/bin/" + std::string(kCommand), "");
  dir.write(".rustup/toolchains/beta/other", "");
  // The order of a directory listing is unspecified, so the test lists the toolchains itself and
  // expects the first one that holds the command. beta has no such file and must be passed over
  // wherever it is listed.
  fs::path first_listed;
  for (const auto& entry : fs::directory_iterator(home / ".rustup/toolchains")) {
    if (fs::exists(entry.path() / "bin" / kCommand)) {
      first_listed = entry.path() / "bin" / kCommand;
      break;
    }
  }
  EXPECT_EQ(find_server_executable(kCommand, {"", home}), first_listed);
  dir.write(".nvm/versions/node/v20/bin/" + std::string(kCommand), "");
  // Removed so that only the nvm copy is left to find. Which of the two would win is not tested.
  fs::remove_all(home / ".rustup");
  EXPECT_EQ(find_server_executable(kCommand, {"", home}),
            home / ".nvm/versions/node/v20/bin" / kCommand);
}

TEST(LspRegistry, StartUpLinesInTableOrder) {
  TempDir dir;
  for (const auto& row : LANGUAGES) lsp_testing::write_fake_server(dir, std::string(row.command));
  LineRecorder found;
  // The constructor does the search and reports each row, so the lines are complete as soon as it
  // returns.
  LspRegistry everything({(dir.path() / "bin").string(), dir.path()}, found.sink());
  std::vector<std::string> expected;
  for (const auto& row : LANGUAGES) {
    const fs::path at = dir.path() / "bin" / row.command;
    expected.push_back("lsp[" + std::string(row.id) + "]: found " + std::string(row.command) +
                       " at " + at.string());
    // A row's id leads to the same path that its line names.
    EXPECT_EQ(everything.binary_for(row.id), at);
  }
  EXPECT_EQ(found.lines(), expected);
  EXPECT_EQ(everything.binaries().size(), 5u);

  LineRecorder missing;
  LspRegistry nothing({"", dir.path() / "empty-home"}, missing.sink());
  const auto lines = missing.lines();
  // Fatal, because the loop below indexes five lines.
  ASSERT_EQ(lines.size(), 5u);
  const std::string not_found[] = {
      "lsp[typescript]: typescript-language-server not found on PATH \u2014 typescript diagnostics "
      "and symbol search disabled",
      "lsp[go]: gopls not found on PATH \u2014 go diagnostics and symbol search disabled",
      "lsp[php]: intelephense not found on PATH \u2014 php diagnostics and symbol search disabled",
      "lsp[python]: pyright-langserver not found on PATH \u2014 python diagnostics and symbol "
      "search disabled",
      "lsp[rust]: rust-analyzer not found on PATH \u2014 rust diagnostics and symbol search "
      "disabled",
  };
  for (size_t i = 0; i < 5; ++i) {
    // This machine's Debian gopls sits in a system-wide fallback directory.
    if (lines[i].starts_with("lsp[go]: found gopls at /usr/")) continue;
    EXPECT_EQ(lines[i], not_found[i]);
    EXPECT_EQ(nothing.binary_for(LANGUAGES[i].id), std::nullopt);
  }
}

TEST(LspRegistry, OneSessionPerRootAndLanguage) {
  TempDir dir;
  LineRecorder lines;
  // No executable is needed here: session_for is handed the path and starts no server in this
  // test.
  LspRegistry registry({"", dir.path()}, lines.sink());
  const fs::path root = dir.path() / "p";
  fs::create_directories(root);
  fs::create_directory_symlink(root, dir.path() / "link");
  const auto& rust = *lookup_by_extension("rs");
  const auto& go = *lookup_by_extension("go");

  auto first = registry.session_for(root, rust, "/bin/first");
  // The key is root and language only. The session that exists is returned with its first binary,
  // and the other path is ignored.
  auto again = registry.session_for(root, rust, "/bin/second");
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->binary(), "/bin/first");
  EXPECT_NE(registry.session_for(root, go, "/bin/go"), first);
  // session_for does not resolve links, so another spelling of the same directory gets its own
  // session.
  EXPECT_NE(registry.session_for(dir.path() / "link", rust, "/bin/first"), first);
  const auto all = lines.lines();
  // The start-up lines come first, so the last three belong to the sessions. The repeated call
  // above added none.
  const std::vector<std::string> sessions(all.end() - 3, all.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{
                          "lsp[rust]: new session for " + root.string(),
                          "lsp[go]: new session for " + root.string(),
                          "lsp[rust]: new session for " + (dir.path() / "link").string()}));
}

TEST(LspRegistry, DiagnosticsForPicksTheLanguageByExtension) {
  TempDir dir;
  lsp_testing::write_fake_server(dir, "rust-analyzer");
  LineRecorder lines;
  LspRegistry registry({(dir.path() / "bin").string(), dir.path()}, lines.sink());
  // Later checks count from here, so they do not depend on how many lines the search wrote.
  const size_t start_up = lines.lines().size();
  const fs::path root = dir.path() / "project";
  fs::create_directories(root / "src");

  // Nothing claims these, or their language has no executable here: no session, no line.
  for (const char* name : {"README.md", "Makefile", ".env", "main.py", "notes.t\xFF"}) {
    EXPECT_EQ(registry.diagnostics_for(root, root / name, "BAD"), std::nullopt) << name;
  }
  EXPECT_EQ(lines.lines().size(), start_up);
  EXPECT_TRUE(lsp_testing::processes_mentioning(dir.path().string()).empty());
  // The file's language has a server, but a root that does not exist gives no result and no
  // session.
  EXPECT_EQ(registry.diagnostics_for(dir.path() / "missing-root", root / "src/a.rs", "BAD"),
            std::nullopt);
  EXPECT_EQ(lines.lines().size(), start_up);

  // The extension is matched without regard to case; the root is canonicalised.
  auto diagnostics = registry.diagnostics_for(root / "src" / "..", root / "src/Main.RS", "x\nBAD");
  ASSERT_TRUE(diagnostics.has_value());
  EXPECT_EQ(*diagnostics, (std::vector<Diagnostic>{{2, 1, "error", "E1", "bad line", "fake"}}));
  const auto all = lines.lines();
  // Exactly two lines more: the session is created first, then its server reports ready.
  ASSERT_EQ(all.size(), start_up + 2);
  EXPECT_EQ(all[start_up], "lsp[rust]: new session for " + root.string());
  EXPECT_EQ(all[start_up + 1], "lsp[rust]: server ready for " + root.string());
}

}  // namespace
}  // namespace korvane::lsp
