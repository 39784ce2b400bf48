// How the patch step tells a tracked file found again elsewhere: by its identity from the start
// (a move keeps it, a replacement does not), and by git's measure of how alike two files are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "../benchmark/cli_fixture.hpp"
#include "patch/file_identity.hpp"
#include "patch/similarity.hpp"
#include "patch/work_tree.hpp"

namespace korvane::benchmark::testing {
namespace {

using namespace korvane::patch;

std::string lines(const std::string& stem, int from, int to, const std::string& end = "\n") {
  std::string text;
  for (int i = from; i <= to; ++i) text += stem + " number " + std::to_string(i) + end;
  return text;
}

// The score git gives `before` renamed and changed to `after`, in percent; -1 when git does not
// pair them at its default threshold.
int git_rename_score(const fs::path& dir, const std::string& before, const std::string& after) {
  const fs::path repo = dir / "git-score";
  fs::remove_all(repo);
  make_git_repo(repo, {{"old_name.txt", before}});
  fs::remove(repo / "old_name.txt");
  write_file(repo / "renamed.data", after);
  run_ok("git", {"add", "-A"}, repo);
  const std::string status =
      run_ok("git", {"diff", "--cached", "-M", "--name-status"}, repo).out.bytes;
  if (!status.starts_with("R")) return -1;
  return std::stoi(status.substr(1, 3));
}

// Git's percent: the score over its maximum, rounded down.
int percent(std::uint32_t score) { return static_cast<int>(score * 100 / kMaxSimilarity); }

TEST(Similarity, ScoresAsGitPairsRenames) {
  TempDir dir;
  std::string binary(3000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7) % 251);
  std::string binary_edited = binary;
  for (std::size_t i = 1000; i < 1400; ++i) binary_edited[i] = 'x';
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"the same bytes", lines("alpha", 1, 20), lines("alpha", 1, 20)},
      {"one line of twenty changed", lines("beta", 1, 20),
       lines("beta", 1, 9) + "changed\n" + lines("beta", 11, 20)},
      {"ten lines appended", lines("gamma", 1, 20), lines("gamma", 1, 30)},
      {"half rewritten", lines("delta", 1, 20), lines("delta", 1, 10) + lines("other", 1, 10)},
      {"most rewritten", lines("eps", 1, 20), lines("eps", 1, 6) + lines("zeta", 1, 14)},
      {"line endings alone", lines("eta", 1, 20), lines("eta", 1, 20, "\r\n")},
      {"grown past twice its size", lines("theta", 1, 10), lines("theta", 1, 25)},
      {"lines longer than a chunk", std::string(300, 'a') + "\n" + lines("iota", 1, 5),
       std::string(300, 'a') + "\n" + lines("kappa", 1, 5)},
      {"binary bytes partly overwritten", binary, binary_edited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t ours = similarity(Fingerprint(c.before), Fingerprint(c.after));
    const int git = git_rename_score(dir.path(), c.before, c.after);
    if (git < 0) {
      EXPECT_LT(ours, kRenameSimilarity) << percent(ours);
    } else {
      EXPECT_GE(ours, kRenameSimilarity);
      EXPECT_EQ(percent(ours), git);
    }
  }
}

// Two one-line files that share no line share nothing, where git's folded hashes may meet.
TEST(Similarity, UnrelatedSmallFilesShareNothing) {
  int paired = 0;
  for (int i = 0; i < 50; ++i) {
    const Fingerprint deleted("LEGACY_" + std::to_string(i) + " = True\n");
    for (int j = 1; j <= 300; ++j) {
      if (similarity(deleted, Fingerprint("object " + std::to_string(j) + " of the build\n")) >=
          kRenameSimilarity) {
        ++paired;
      }
    }
  }
  EXPECT_EQ(paired, 0);
}

// A deleted file's own content is what the files still in the tree do not hold: a file that
// shares only its header with it holds none of it, a copy all of it, and the score stays git's.
TEST(Similarity, TellsOwnContentFromWhatOthersShare) {
  const std::string header = lines("licence header", 1, 20);
  const Fingerprint deleted(header + lines("own", 1, 3));
  const Fingerprint sibling(header + lines("sibling", 1, 3));
  std::unordered_set<std::uint64_t> common;
  for (const auto& [hash, bytes] : sibling.chunks()) common.insert(hash);
  const std::uint64_t own = own_bytes(deleted, common);
  EXPECT_EQ(own, lines("own", 1, 3).size());
  const struct {
    const char* name;
    std::string candidate;
    std::uint64_t own_copied;
  } cases[] = {
      {"the sibling's copy", header + lines("sibling", 1, 3), 0},
      {"the header and one more line", header + "x = 1\n", 0},
      {"a copy", header + lines("own", 1, 3), own},
      {"a copy with a header line changed",
       lines("licence header", 1, 19) + "changed\n" + lines("own", 1, 3), own},
      {"two of its own lines", header + lines("own", 1, 2), lines("own", 1, 2).size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fingerprint candidate(c.candidate);
    const auto parts = similarity_parts(deleted, candidate, common);
    EXPECT_EQ(parts.own_copied, c.own_copied);
    EXPECT_EQ(parts.score, similarity(deleted, candidate));
    EXPECT_GE(parts.score, kRenameSimilarity);
  }
}

// Whether git reads `content` as binary: its numstat counts no lines for a binary change.
bool git_reads_binary(const fs::path& dir, const std::string& content) {
  const fs::path repo = dir / "git-binary";
  fs::remove_all(repo);
  make_git_repo(repo, {{"f", "x\n"}});
  write_file(repo / "f", content);
  return run_ok("git", {"diff", "--numstat"}, repo).out.bytes.starts_with("-\t-\t");
}

// A candidate's kind decides what it may pair with, so it is git's: a NUL in the first 8000
// bytes makes binary, one further on does not.
TEST(Similarity, TellsBinaryAsGitDoes) {
  TempDir dir;
  const std::string text = lines("mu", 1, 900);
  ASSERT_GT(text.size(), 9001u);
  for (const std::size_t nul : {std::size_t{10}, std::size_t{5000}, std::size_t{9000}}) {
    SCOPED_TRACE(nul);
    std::string content = text;
    content[nul] = '\0';
    EXPECT_EQ(Fingerprint(content).binary(), git_reads_binary(dir.path(), content));
    EXPECT_EQ(Fingerprint(content).binary(), nul < 8000);
  }
  EXPECT_FALSE(Fingerprint(text).binary());
  EXPECT_FALSE(git_reads_binary(dir.path(), text));
}

TEST(StartIdentities, AMovedFileKeepsItsIdentityAReplacedOneDoesNot) {
  TempDir dir;
  const fs::path repo = dir.path();
  write_file(repo / "a.txt", "a\n");
  write_file(repo / "sub/b.txt", "b\n");
  write_file(repo / "sub/deep/c.txt", "c\n");
  write_file(repo / "z.txt", "z\n");
  fs::create_symlink("a.txt", repo / "link");
  auto tree = WorkTree::open(repo);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  std::string listing;
  for (const char* path :
       {"a.txt", "link", "missing.txt", "sub/b.txt", "sub/deep/c.txt", "z.txt"}) {
    listing.append(path).push_back('\0');
  }
  const auto identities = StartIdentities::take(*tree, listing);
  auto identity = [&](const std::string& path) {
    auto info = tree->look_closely(path);
    EXPECT_TRUE(info.has_value()) << path;
    return identity_of(*info);
  };
  if (!identity("a.txt")) GTEST_SKIP() << "this file system keeps no birth times";
  EXPECT_EQ(identities->size(), 5u);

  fs::rename(repo / "sub/b.txt", repo / "moved-b.txt");
  fs::rename(repo / "link", repo / "sub/deep/moved-link");
  // Replaced by a rename over it, as editors and our own tools write.
  write_file(repo / "z.tmp", "z\n");
  fs::rename(repo / "z.tmp", repo / "z.txt");
  fs::rename(repo / "z.txt", repo / "moved-z.txt");

  EXPECT_EQ(identities->path_of(*identity("moved-b.txt")),
            std::optional<std::string_view>("sub/b.txt"));
  EXPECT_EQ(identities->path_of(*identity("sub/deep/moved-link")),
            std::optional<std::string_view>("link"));
  EXPECT_EQ(identities->path_of(*identity("sub/deep/c.txt")),
            std::optional<std::string_view>("sub/deep/c.txt"));
  EXPECT_EQ(identities->path_of(*identity("moved-z.txt")), std::nullopt);
}

// The stamps come from the same look as the identities: a file read since keeps its stamp, one
// written or replaced since does not, and a path not looked at has none.
TEST(StartStamps, AreWhatALookAtTheFileGivesUntilItIsWritten) {
  TempDir dir;
  const fs::path repo = dir.path();
  for (const char* path : {"a.txt", "sub/b.txt", "sub/c.txt", "z.txt"})
    write_file(repo / path, "x\n");
  auto tree = WorkTree::open(repo);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  std::string listing;
  for (const char* path : {"a.txt", "missing.txt", "sub/b.txt", "sub/c.txt", "z.txt"}) {
    listing.append(path).push_back('\0');
  }
  StartStamps stamps;
  StartIdentities::take(*tree, listing, &stamps);
  auto now = [&](const std::string& path) { return stamp_of(*tree->look_closely(path)); };
  for (const char* path : {"a.txt", "sub/b.txt", "sub/c.txt", "z.txt"}) {
    ASSERT_TRUE(stamps.of(path).has_value()) << path;
    EXPECT_EQ(stamps.of(path), now(path)) << path;
  }
  EXPECT_EQ(stamps.of("missing.txt"), std::nullopt);
  EXPECT_EQ(stamps.of("sub"), std::nullopt);
  EXPECT_EQ(stamps.of("not-listed.txt"), std::nullopt);

  EXPECT_EQ(read_file(repo / "a.txt"), "x\n");
  write_file(repo / "sub/b.txt", "written\n");
  write_file(repo / "z.tmp", "x\n");
  fs::rename(repo / "z.tmp", repo / "z.txt");
  EXPECT_EQ(stamps.of("a.txt"), now("a.txt"));
  EXPECT_NE(stamps.of("sub/b.txt"), now("sub/b.txt"));
  EXPECT_NE(stamps.of("z.txt"), now("z.txt"));
  EXPECT_EQ(stamps.of("sub/c.txt"), now("sub/c.txt"));
}

}  // namespace
}  // namespace korvane::benchmark::testing
