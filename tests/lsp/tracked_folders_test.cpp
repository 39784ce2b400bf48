// Which folders the symbol index walks: a folder of the skip list (storage, build ...) is
// indexed when git tracks files in it, and stays out when it holds untracked output; Go's
// testdata folders, which the go tool ignores, stay out. git is asked once, not once per such
// folder and walk, and again when its index changes. The collection needs no server; the search
// runs against the real gopls where it is installed.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "installed_servers.hpp"
#include "lsp_test_support.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "modules/lsp/lsp_session.hpp"
#include "process/run.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::lsp::tracked_folders_tests {
namespace {

namespace fs = std::filesystem;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;

// A Go module in a git repository: a tracked package in storage/, tracked fixtures in
// testdata/ folders, and untracked build output in build/.
void write_module(const TempDir& dir) {
  dir.write("app/go.mod", "module example.com/app\n\ngo 1.19\n");
  dir.write("app/main.go",
            "package main\n\nimport \"example.com/app/storage\"\n\nfunc main() { "
            "storage.OpenStore() }\n");
  dir.write("app/storage/store.go", "package storage\n\nfunc OpenStore() {}\n");
  dir.write("app/testdata/fixture.go", "package fixture\n\nfunc FixtureOnly() {}\n");
  dir.write("app/storage/testdata/deep.go", "package deep\n\nfunc DeepFixture() {}\n");
  dir.write("home/.keep", "");
  const auto ran = process::run(
      process::Command{"env",
                       {"HOME=" + (dir / "home").string(), "GIT_CONFIG_NOSYSTEM=1", "sh", "-c",
                        "git init -q && git add go.mod main.go storage testdata"},
                       dir / "app"});
  ASSERT_TRUE(ran && ran->status.code == 0) << (ran ? ran->err.bytes : "git did not start");
  dir.write("app/build/generated.go", "package build\n\nfunc GeneratedHelper() {}\n");
}

TEST(TrackedFolders, GoIndexesTrackedStorageAndNeitherTestdataNorUntrackedBuild) {
  TempDir dir;
  write_module(dir);
  LineRecorder lines;
  const fs::path root = fs::canonical(dir / "app");
  LspSession session(*lookup_by_extension("go"), root, "/nonexistent/gopls", lines.sink());
  auto files = session.collect_source_files();
  ASSERT_TRUE(files.has_value()) << files.error();
  std::vector<std::string> labels;
  for (const auto& f : *files) labels.push_back(label_text(*strip_root(root, f)));
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"main.go", "storage/store.go"}));
}

TEST(TrackedFolders, RealGoplsFindsTheStoragePackageAndNoFixture) {
  const LanguageConfig& go = *lookup_by_extension("go");
  if (const auto missing = lsp_testing::missing_server(go)) GTEST_SKIP() << *missing;
  TempDir dir;
  write_module(dir);
  LineRecorder lines;
  LspRegistry registry(lsp_testing::installed_servers(), lines.sink(), {},
                       lsp_testing::patient_waits());
  const auto store = registry.search_symbols(dir / "app", "OpenStore", std::nullopt, 20);
  EXPECT_EQ(store.status, "matches")
      << ::testing::PrintToString(store.failures) << ::testing::PrintToString(lines.lines());
  ASSERT_FALSE(store.symbols.empty());
  EXPECT_EQ(store.symbols[0].path, "storage/store.go");
  EXPECT_EQ(store.indexed_files, 2u);
  for (const char* hidden : {"FixtureOnly", "DeepFixture", "GeneratedHelper"}) {
    const auto found = registry.search_symbols(dir / "app", hidden, std::nullopt, 20);
    EXPECT_EQ(found.status, "no_matches") << hidden;
  }
}

// `git` first on the search path for the life of the value: it notes each call in a log, one
// line each, then runs the real one.
class CountedGit {
 public:
  explicit CountedGit(const TempDir& dir)
      : log_(dir / "git-calls"), saved_(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin") {
    const auto script = dir.write("counted-bin/git", "#!/bin/sh\necho \"$*\" >> '" + log_.string() +
                                                         "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PATH", ((dir / "counted-bin").string() + ":" + saved_).c_str(), 1);
  }
  ~CountedGit() { ::setenv("PATH", saved_.c_str(), 1); }
  CountedGit(const CountedGit&) = delete;
  CountedGit& operator=(const CountedGit&) = delete;

  size_t calls() const {
    std::ifstream in(log_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  fs::path log_;
  std::string saved_;
};

std::vector<std::string> collected(const LspSession& session, const fs::path& root) {
  auto files = session.collect_source_files();
  EXPECT_TRUE(files.has_value()) << files.error();
  std::vector<std::string> labels;
  for (const auto& f : files.value_or(std::vector<fs::path>{})) {
    labels.push_back(label_text(*strip_root(root, f)));
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

TEST(TrackedFolders, GitIsAskedOnceUntilItsIndexChanges) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "no /usr/bin/git";
  TempDir dir;
  write_module(dir);
  // More folders of the skip list, none of them tracked.
  for (const char* name : {"out", "dist", "vendor", "node_modules", "coverage"}) {
    dir.write(std::string("app/") + name + "/gen.go", "package gen\n");
  }
  const fs::path root = fs::canonical(dir / "app");
  CountedGit git(dir);
  LineRecorder lines;
  LspSession session(*lookup_by_extension("go"), root, "/nonexistent/gopls", lines.sink());
  for (int walk = 0; walk < 3; ++walk) {
    EXPECT_EQ(collected(session, root), (std::vector<std::string>{"main.go", "storage/store.go"}));
  }
  // Where its index is, and what it tracks in those folders.
  EXPECT_EQ(git.calls(), 2u);

  const auto added = process::run(process::Command{
      "env",
      {"HOME=" + (dir / "home").string(), "GIT_CONFIG_NOSYSTEM=1", "git", "add", "build"},
      root});
  ASSERT_TRUE(added && added->status.code == 0);
  const size_t before = git.calls();
  EXPECT_EQ(collected(session, root),
            (std::vector<std::string>{"build/generated.go", "main.go", "storage/store.go"}));
  EXPECT_EQ(collected(session, root),
            (std::vector<std::string>{"build/generated.go", "main.go", "storage/store.go"}));
  EXPECT_EQ(git.calls(), before + 1);
}

}  // namespace
}  // namespace korvane::lsp::tracked_folders_tests
