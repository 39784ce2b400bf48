#include "benchmark/git_diff.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cli_fixture.hpp"

namespace korvane::benchmark::testing {
namespace {

TEST(GitDiff, CleanRepositoryGivesAnEmptyPatchAndUntrackedFilesStayOut) {
  TempDir dir;
  make_git_repo(dir.path(), {{"a.txt", "one\n"}});
  write_file(dir.path() / "new.txt", "untracked\n");
  auto patch = git_diff(dir.path());
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(*patch, "");
}

TEST(GitDiff, LargeBinaryAndNonUtf8ChangesComeBackWhole) {
  TempDir dir;
  make_git_repo(dir.path(), {{"big.txt", "start\n"}, {"latin1.txt", "caf\xe9\n"}, {"bin.dat", std::string("\0\1", 2)}});
  // Far more than a pipe holds, so the patch must be read while git is still writing.
  std::string big;
  for (int i = 0; i < 60000; ++i) big += "line " + std::to_string(i) + " of a long change\n";
  write_file(dir.path() / "big.txt", big);
  write_file(dir.path() / "latin1.txt", "caf\xe9 au lait\n");
  write_file(dir.path() / "bin.dat", std::string("\0\2\3", 3));

  auto patch = git_diff(dir.path());
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_GT(patch->size(), big.size());
  EXPECT_NE(patch->find("+line 59999 of a long change\n"), std::string::npos);
  EXPECT_NE(patch->find("GIT binary patch"), std::string::npos);
  // The invalid byte is replaced, never refused.
  EXPECT_NE(patch->find("+caf\xef\xbf\xbd au lait"), std::string::npos);
  // The same bytes git itself prints, up to the replacements (old and new line: one byte each
  // became three).
  auto direct = run_ok("git", {"diff", "--binary"}, dir.path()).out.bytes;
  EXPECT_EQ(patch->size(), direct.size() + 4);
}

TEST(GitDiff, FailuresCarryTheStatusOrTheSystemError) {
  TempDir dir;
  const auto plain = dir.path() / "plain";
  fs::create_directories(plain);
  ::setenv("GIT_CEILING_DIRECTORIES", dir.path().c_str(), 1);
  auto outside = git_diff(plain);
  ::unsetenv("GIT_CEILING_DIRECTORIES");
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().starts_with("git diff failed with status exit status: 129\n"))
      << outside.error();
  EXPECT_GT(outside.error().size(), std::string("git diff failed with status exit status: 129\n").size());

  auto missing = git_diff(dir.path() / "no-such-dir");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "git diff failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvane::benchmark::testing
