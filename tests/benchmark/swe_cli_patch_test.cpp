// The real korvane-swe binary, the loopback mock, and a model whose commands leave the tree in
// every shape a patch finds hard: moved files that are not small text, a background job still
// writing, index flags, a repository without a commit, dirty submodules, a rewritten .gitignore,
// diff attributes, new links. Each printed patch, applied to a fresh clone of the start commit,
// must give the tree the run left.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "cli_turns.hpp"
#include "mock_provider.hpp"
#include "patch_replay.hpp"

namespace korvane::benchmark::testing {
namespace {

// What the program and the tests' own tools leave that is no one's work.
const std::vector<std::string> kNotWork = {".korvaneos/", "__pycache__/", ".pytest_cache/"};

std::vector<std::string> not_work(std::vector<std::string> more) {
  more.insert(more.end(), kNotWork.begin(), kNotWork.end());
  return more;
}

std::string binary_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 5) >> 2);
  return bytes;
}

class SweCliPatch : public SweCli {
 protected:
  // One command, then an answer.
  CliResult run_command(const std::string& cmd) {
    MockProviderServer server({tool_turn("call_cmd", "exec_command", {{"cmd", cmd}}),
                               text_turn({"Done."})});
    provider_for(server);
    auto r = run_korvane_swe(task("t-1", "Work."), env(), dir_.path());
    fs::remove(db_);
    return r;
  }

  void fresh_repo(std::vector<std::pair<std::string, std::string>> files) {
    fs::remove_all(repo_);
    make_git_repo(repo_, files);
  }

  std::string head() const {
    return run_ok("git", {"rev-parse", "HEAD"}, repo_).out.bytes.substr(0, 40);
  }

  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "user.name=T", "-c", "user.email=t@example.invalid"});
    run_ok("git", std::move(args), repo_);
  }
};

// Moves of a binary, a Latin-1 and a 2 MiB file, and an unstaged icon, are moves, not deletions.
TEST_F(SweCliPatch, MovedFilesKeepTheirContent) {
  std::string big;
  while (big.size() < (std::size_t{2} << 20)) big += "a line of a two-megabyte text file\n";
  struct Case {
    std::string name;
    std::string cmd;
  };
  const std::vector<Case> cases = {
      {"moves", "mkdir assets && mv logo.png assets/ && mv legacy.txt renamed.txt && "
                "mv big.txt big2.txt"},
      {"unstaged", "git rm -r -q --cached ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_repo({{"logo.png", binary_bytes(4000)}, {"legacy.txt", "caf\xe9\n"}, {"big.txt", big}});
    const std::string start = head();
    auto r = run_command(c.cmd);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(after_lsp_lines(r.err), "");
    expect_patch_gives_tree(dir_.path(), repo_, start, printed_patch(r.out), kNotWork);
  }
}

// A background job that keeps making and removing files ends before the patch is taken: every
// run prints a patch of the tree as the job left it.
TEST_F(SweCliPatch, AChurningBackgroundJobNeverFailsTheRun) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    fresh_repo({{"a.txt", "a\n"}});
    const std::string start = head();
    auto r = run_command(
        "nohup sh -c 'i=0; while :; do echo $i > churn_$i.txt; rm -f churn_$((i-1)).txt; "
        "i=$((i+1)); done' > /dev/null 2>&1 &");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_patch_gives_tree(dir_.path(), repo_, start, printed_patch(r.out), kNotWork);
  }
}

// Edits after an add under core.ignoreStat count; a sparse checkout's absent files are no
// deletions.
TEST_F(SweCliPatch, IndexFlagsNeitherHideEditsNorInventDeletions) {
  fresh_repo({{"f.txt", "return 1\n"}, {"docs/guide.txt", "g\n"}});
  git({"config", "core.ignoreStat", "true"});
  git({"config", "core.sparseCheckout", "true"});
  write_file(repo_ / ".git" / "info" / "sparse-checkout", "/*\n!/docs/\n");
  git({"read-tree", "-mu", "HEAD"});
  ASSERT_FALSE(fs::exists(repo_ / "docs" / "guide.txt"));
  const std::string start = head();
  auto r = run_command(
      "printf 'return 2\\n' > f.txt && git add f.txt && printf 'return 3\\n' > f.txt");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string patch = printed_patch(r.out);
  EXPECT_NE(patch.find("+return 3\n"), std::string::npos) << patch;
  EXPECT_EQ(patch.find("docs/guide.txt"), std::string::npos) << patch;
  expect_patch_gives_tree(dir_.path(), repo_, start, patch, not_work({"docs/"}));
}

// A repository without a commit: what the run staged is in the patch.
TEST_F(SweCliPatch, WithoutACommitStagedFilesCount) {
  fs::remove_all(repo_);
  fs::create_directories(repo_);
  run_ok("git", {"init", "-q"}, repo_);
  auto r = run_command(
      "printf 's\\n' > staged.txt && git add staged.txt && printf 'm\\n' > made.txt");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string patch = printed_patch(r.out);
  EXPECT_NE(patch.find("+s\n"), std::string::npos) << patch;
  expect_patch_gives_tree(dir_.path(), repo_, std::nullopt, patch, kNotWork);
}

// Edits inside a submodule cannot travel in the patch; the run says which submodule holds them.
TEST_F(SweCliPatch, ASubmoduleWithUncommittedChangesIsNamed) {
  make_git_repo(dir_.path() / "lib", {{"lib.txt", "v = 1\n"}});
  fresh_repo({{"a.txt", "a\n"}});
  git({"-c", "protocol.file.allow=always", "submodule", "add", "-q",
       (dir_.path() / "lib").string(), "lib"});
  git({"commit", "-q", "-m", "lib"});
  const std::string start = head();
  auto r = run_command("echo 'v = 2' > lib/lib.txt && echo b > a.txt");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(after_lsp_lines(r.err),
            "not in the patch (uncommitted changes inside a submodule): lib\n");
  expect_patch_gives_tree(dir_.path(), repo_, start, printed_patch(r.out), not_work({"lib"}));
}

// Files ignored at the start stay out when the run rewrites .gitignore and stages everything.
TEST_F(SweCliPatch, FilesIgnoredAtTheStartStayOut) {
  fresh_repo({{".gitignore", ".env\nbuild/\n"}, {"a.txt", "a\n"}});
  write_file(repo_ / ".env", "API_KEY=secret\n");
  write_file(repo_ / "build" / "out.txt", "built\n");
  const std::string start = head();
  auto r = run_command("printf '__pycache__/\\n' > .gitignore && echo b > a.txt && git add -A");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string patch = printed_patch(r.out);
  EXPECT_EQ(patch.find("secret"), std::string::npos) << patch;
  EXPECT_EQ(patch.find("build/out.txt"), std::string::npos) << patch;
  expect_patch_gives_tree(dir_.path(), repo_, start, patch, not_work({".env", "build/"}));
}

// Whatever diff attribute the repository gives a file, a change that is not UTF-8 comes back
// exact.
TEST_F(SweCliPatch, ANonUtf8EditUnderADiffAttributeComesBackExact) {
  for (const std::string attribute : {"*.txt diff\n", "*.txt diff=python\n"}) {
    SCOPED_TRACE(attribute);
    fresh_repo({{".gitattributes", attribute}, {"l.txt", "caf\xe9\n"}});
    const std::string start = head();
    auto r = run_command("printf 'caf\\351 au lait\\n' > l.txt");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string patch = printed_patch(r.out);
    EXPECT_EQ(patch.find("\xef\xbf\xbd"), std::string::npos) << patch;
    expect_patch_gives_tree(dir_.path(), repo_, start, patch, kNotWork);
  }
}

// A link the run makes is in the patch as a link.
TEST_F(SweCliPatch, ANewSymlinkIsInThePatch) {
  fresh_repo({{"a.txt", "a\n"}});
  const std::string start = head();
  auto r = run_command("ln -s a.txt link.txt && ln -s /nowhere/at/all dangling");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(after_lsp_lines(r.err), "");
  expect_patch_gives_tree(dir_.path(), repo_, start, printed_patch(r.out), kNotWork);
}

}  // namespace
}  // namespace korvane::benchmark::testing
