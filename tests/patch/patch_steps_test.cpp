// The patch step's parts one by one: git's variables, path quoting, reading a patch by file,
// choosing new files, the index copy, FIFOs and the binary marking.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "../benchmark/cli_fixture.hpp"
#include "patch/binary_marking.hpp"
#include "patch/git.hpp"
#include "patch/git_path.hpp"
#include "patch/new_files.hpp"
#include "patch/non_regular_files.hpp"
#include "patch/patch_index.hpp"
#include "patch/patch_sections.hpp"
#include "patch/run_base.hpp"
#include "patch/work_tree.hpp"

namespace korvane::benchmark::testing {
namespace {

using namespace korvane::patch;

// Every variable this git counts as locating a repository is among those the program drops.
TEST(GitVariables, EveryOneGitCountsAsLocatingARepositoryIsDropped) {
  const auto listed = run_ok("git", {"rev-parse", "--local-env-vars"}, fs::temp_directory_path());
  const auto names = split_fields(listed.out.bytes, '\n');
  EXPECT_GE(names.size(), 10u);
  const auto& dropped = repository_locating_variables();
  for (const auto& name : names) {
    EXPECT_NE(std::find(dropped.begin(), dropped.end(), name), dropped.end()) << name;
  }
}

TEST(GitPath, QuotesAsGitDoesAndReadsItBack) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain/name with space.txt", "plain/name with space.txt"},
      {"\xc3\xa4.txt", "\"\\303\\244.txt\""},
      {"tab\there", "\"tab\\there\""},
      {"quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
      {std::string("nl\n\x01\x7f", 5), "\"nl\\n\\001\\177\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git_quoted(c.name), c.quoted) << c.name;
    EXPECT_EQ(git_unquoted(c.quoted), c.name) << c.quoted;
  }
  EXPECT_EQ(c_quoted("plain"), "\"plain\"");
  for (const char* malformed : {"\"open", "\"bad \\q\"", "\"short \\30\"", "\"x\" tail"}) {
    EXPECT_EQ(git_unquoted(malformed), std::nullopt) << malformed;
  }
  EXPECT_EQ(quoted_length("\"a\\\"b\" rest"), 6u);
}

// What real git writes for a rename, names with spaces and quotes, a binary file, a submodule
// with uncommitted changes, one moved to another commit, and a new link.
TEST(PatchSections, NamesEveryFileOfAPatch) {
  const std::string patch =
      "diff --git a/sub dir/x y.txt b/sub dir/x y.txt\n"
      "index 1..2 100644\n--- a/sub dir/x y.txt\t\n+++ b/sub dir/x y.txt\t\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git \"a/\\303\\244.txt\" \"b/\\303\\244.txt\"\n"
      "index 1..2 100644\nGIT binary patch\nliteral 3\nKcmZ?b\n\nliteral 0\nHcmV?d00001\n\n"
      "diff --git a/old name.txt b/new \"name\".txt\n"
      "similarity index 90%\nrename from old name.txt\nrename to \"new \\\"name\\\".txt\"\n"
      "diff --git a/lib b/lib\n"
      "index 1..1 160000\n--- a/lib\n+++ b/lib\n@@ -1 +1 @@\n-Subproject commit 1\n"
      "+Subproject commit 1-dirty\n"
      "diff --git a/vendor b/vendor\n"
      "index 1..2 160000\n--- a/vendor\n+++ b/vendor\n@@ -1 +1 @@\n-Subproject commit 1\n"
      "+Subproject commit 2\n"
      "diff --git a/link b/link\n"
      "new file mode 120000\nindex 0..3\n--- /dev/null\n+++ b/link\n@@ -0,0 +1 @@\n+a.txt\n"
      "\\ No newline at end of file\n"
      "diff --git a/old-link b/old-link\n"
      "deleted file mode 120000\nindex 3..0\n--- a/old-link\n+++ /dev/null\n@@ -1 +0,0 @@\n-a.txt\n"
      "\\ No newline at end of file\n";
  const auto sections = split_patch(patch);
  ASSERT_EQ(sections.size(), 7u);
  std::string joined;
  for (const auto& s : sections) joined += s.text;
  EXPECT_EQ(joined, patch);
  EXPECT_EQ(sections[0].old_path, "sub dir/x y.txt");
  EXPECT_EQ(sections[0].new_path, "sub dir/x y.txt");
  EXPECT_EQ(sections[1].new_path, "\xc3\xa4.txt");
  EXPECT_EQ(sections[2].old_path, "old name.txt");
  EXPECT_EQ(sections[2].new_path, "new \"name\".txt");
  EXPECT_EQ(sections[3].new_path, "lib");
  EXPECT_TRUE(sections[3].dirty_submodule);
  EXPECT_FALSE(sections[3].moved_submodule);
  EXPECT_FALSE(sections[0].dirty_submodule);
  EXPECT_TRUE(sections[4].moved_submodule);
  EXPECT_FALSE(sections[4].dirty_submodule);
  EXPECT_TRUE(sections[5].symlink);
  EXPECT_FALSE(sections[0].symlink || sections[1].symlink || sections[3].symlink);
  EXPECT_TRUE(sections[6].symlink && sections[6].deleted);
  EXPECT_EQ(sections[6].old_path, "old-link");
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FALSE(sections[i].deleted) << i;
  EXPECT_TRUE(split_patch("").empty());
}

// New files are sorted by what they are: text and links enter, what went away or is not a file
// is left out with that reason, the rest enters only as moved or copied content; files untracked
// or ignored at the start are not the run's.
TEST(NewFiles, EachFileIsJudgedByWhatItIs) {
  TempDir dir;
  const fs::path repo = dir.path();
  write_file(repo / "text.txt", "hello\n");
  write_file(repo / "latin1.txt", "caf\xe9\n");
  write_file(repo / "nul.bin", std::string("a\0b", 3));
  write_file(repo / "made.bin", std::string("a\0b", 3));
  std::string big(kMaxNewTextBytes + 1, 'x');
  write_file(repo / "big.txt", big);
  fs::create_symlink("text.txt", repo / "link");
  fs::create_symlink("nowhere", repo / "dangling");
  fs::create_directories(repo / "nested" / ".git");
  ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);
  write_file(repo / "before.txt", "untracked then\n");
  write_file(repo / "build" / "out.txt", "ignored then\n");
  write_file(repo / ".env", "ignored then\n");
  RunBase base;
  base.started = std::chrono::system_clock::now();
  base.untracked = {"before.txt"};
  base.ignored = {"build/", ".env"};
  wait_for_file_clock(base.started);
  // Written by the run: no longer its own work, but named.
  write_file(repo / ".env", "changed by the run\n");
  const std::vector<std::string> listed = {
      ".env",       "before.txt", "big.txt",  "build/out.txt", "dangling", "fifo",    "gone.txt",
      "latin1.txt", "link",       "made.bin", "nested/",       "nul.bin",  "text.txt"};
  auto tree = WorkTree::open(repo);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  const auto choice = choose_new_files(repo, *tree, listed, base, {"made.bin"});
  EXPECT_EQ(choice.entering,
            (std::vector<std::string>{"dangling", "link", "made.bin", "text.txt"}));
  EXPECT_EQ(choice.unless_paired, (std::vector<std::string>{"big.txt", "latin1.txt", "nul.bin"}));
  EXPECT_EQ(choice.left_out, (std::vector<LeftOut>{{".env", LeftOutReason::kThereAtStart},
                                                   {"fifo", LeftOutReason::kNotAFile},
                                                   {"gone.txt", LeftOutReason::kGone},
                                                   {"nested/", LeftOutReason::kOwnRepository}}));
  EXPECT_TRUE(there_at_start(base, "build/deep/x.txt"));
  EXPECT_FALSE(there_at_start(base, "builder.txt"));
  EXPECT_EQ(left_out_text(LeftOutReason::kGone),
            "a new file that was gone before it could be read");
}

// The tree is looked at through no link: a path beyond one is not there, a link is itself, a
// FIFO is not read, and a file deeper than an absolute path may be is found.
TEST(WorkTree, LooksThroughNoLinkAndFindsWhatAnAbsolutePathCannotName) {
  TempDir dir;
  const fs::path repo = dir.path();
  write_file(repo / "real" / "s.txt", "s\n");
  fs::create_symlink("real", repo / "sub");
  ASSERT_EQ(::mkfifo((repo / "p.fifo").c_str(), 0600), 0);
  std::string deep = "d";
  while (deep.size() < 4060) deep += "/a_folder_with_a_name_as_long_as_forty_b";
  run_ok("mkdir", {"-p", deep}, repo);
  run_ok("sh", {"-c", "echo deep > " + deep + "/f.txt"}, repo);
  ASSERT_GT((repo / deep / "f.txt").string().size(), std::size_t{PATH_MAX});

  auto tree = WorkTree::open(repo);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_TRUE(tree->look("real/s.txt").has_value());
  EXPECT_FALSE(tree->look("sub/s.txt").has_value());
  EXPECT_FALSE(tree->read_regular("sub/s.txt", 100).has_value());
  EXPECT_FALSE(tree->open_folder("sub"));
  ASSERT_TRUE(tree->look("sub").has_value());
  EXPECT_TRUE(S_ISLNK(tree->look("sub")->st_mode));
  EXPECT_FALSE(tree->read_regular("p.fifo", 100).has_value());
  EXPECT_FALSE(tree->look("missing.txt").has_value());
  ASSERT_TRUE(tree->look(deep + "/f.txt").has_value());
  EXPECT_EQ(tree->read_regular(deep + "/f.txt", 100), std::optional<std::string>("deep\n"));
  EXPECT_TRUE(tree->open_folder(deep + "/"));
  run_ok("rm", {"-rf", "d"}, repo);
}

// Blob ids as git computes them, and copies of tracked content found by them.
TEST(NewFiles, CopiesOfTrackedContentAreFoundByTheirBlob) {
  TempDir dir;
  const std::string icon("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  make_git_repo(dir.path(), {{"icon.png", icon}, {"doc.txt", "doc\n"}});
  const std::string head = run_ok("git", {"rev-parse", "HEAD"}, dir.path()).out.bytes.substr(0, 40);
  const std::string by_git =
      run_ok("git", {"hash-object", "icon.png"}, dir.path()).out.bytes.substr(0, 40);
  EXPECT_EQ(git_blob_id(icon, "sha1"), by_git);
  EXPECT_EQ(git_blob_id("", "sha256"),
            "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813");
  write_file(dir.path() / "copy.png", icon);
  write_file(dir.path() / "other.png", icon + "x");
  write_file(dir.path() / "same size.png", std::string(16, 'x'));
  auto tree = WorkTree::open(dir.path());
  ASSERT_TRUE(tree.has_value()) << tree.error();
  auto copies = copies_of_tracked(Git(), dir.path(), *tree, head,
                                  {"copy.png", "other.png", "same size.png", "gone.png"}, "sha1");
  ASSERT_TRUE(copies.has_value()) << copies.error();
  EXPECT_EQ(*copies, std::set<std::string>{"copy.png"});
}

// A failed write is an error that names the file.
TEST(PatchIndex, AFailedWriteNamesTheFile) {
  auto full = write_scratch_file("/dev/full", "names\n");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(
      full.error(),
      "cannot write the patch's scratch file /dev/full: No space left on device (os error 28)");
  TempDir dir;
  auto missing = write_scratch_file(dir.path() / "no" / "names", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("cannot write the patch's scratch file " +
                                          (dir.path() / "no" / "names").string() + ": "))
      << missing.error();
  ASSERT_TRUE(write_scratch_file(dir.path() / "ok", "x").has_value());
  EXPECT_EQ(read_file(dir.path() / "ok"), "x");
}

// Every file below `dir`, for telling whether a git directory was written to.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files.insert(entry.path().lexically_relative(dir).string());
  }
  return files;
}

// The copy sees edits and deletions git would assume away or skip, keeps a sparse checkout's absent
// files, tells which files of a tree it lacks and which files changed, takes new files whose names
// went away or that git refuses without failing, and writes nothing into the repository's git
// directory.
TEST(PatchIndex, TheCopySeesTheWorkTreeAsItIs) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  make_git_repo(repo, {{"d.txt", "d\n"},
                       {"f.txt", "return 1\n"},
                       {"g.txt", "sparse\n"},
                       {"h.txt", "h\n"},
                       {"k.txt", "k\n"},
                       {"u.txt", "u\n"}});
  run_ok("git", {"config", "core.ignoreStat", "true"}, repo);
  write_file(repo / "f.txt", "return 2\n");
  run_ok("git", {"add", "f.txt"}, repo);
  write_file(repo / "f.txt", "return 3\n");
  run_ok("git", {"update-index", "--skip-worktree", "g.txt", "k.txt"}, repo);
  fs::remove(repo / "g.txt");
  write_file(repo / "k.txt", "k2\n");
  run_ok("git", {"update-index", "--assume-unchanged", "h.txt", "d.txt"}, repo);
  write_file(repo / "h.txt", "h2\n");
  fs::remove(repo / "d.txt");
  run_ok("git", {"rm", "-q", "--cached", "u.txt"}, repo);
  write_file(repo / "new.txt", "n\n");
  write_file(repo / "git~1", "refused\n");
  const std::string index_before = read_file(repo / ".git" / "index");
  const auto git_dir_before = files_below(repo / ".git");

  auto paths = repository_paths(Git(), repo);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(paths->object_format, "sha1");
  EXPECT_EQ(paths->index, repo / ".git" / "index");
  TempDir scratch;
  auto index = PatchIndex::copy(Git(), repo, *paths, scratch.path());
  ASSERT_TRUE(index.has_value()) << index.error();
  auto listing = index->list();
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(listing->tracked,
            (std::vector<std::string>{"d.txt", "f.txt", "g.txt", "h.txt", "k.txt"}));
  EXPECT_EQ(listing->skip_worktree, (std::vector<std::string>{"g.txt", "k.txt"}));
  EXPECT_EQ(listing->assume_unchanged, (std::vector<std::string>{"d.txt", "f.txt", "h.txt"}));
  EXPECT_EQ(listing->untracked, (std::vector<std::string>{"git~1", "new.txt", "u.txt"}));
  auto changed = index->see_work_tree({"k.txt"}, listing->assume_unchanged);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(*changed, (std::vector<std::string>{"f.txt", "h.txt", "k.txt"}));
  auto missing = index->missing_from("HEAD");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, std::vector<std::string>{"u.txt"});
  auto added = index->add({"new.txt", "vanished.txt", "git~1"});
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->gone, std::vector<std::string>{"vanished.txt"});
  EXPECT_EQ(added->refused, std::vector<std::string>{"git~1"});

  auto diff = [&] {
    auto ran = process::run(
        process::Command{"git", {"diff", "--name-status", "HEAD"}, repo, index->env()});
    EXPECT_TRUE(ran.has_value());
    return ran ? ran->out.bytes : "";
  };
  EXPECT_EQ(diff(), "D\td.txt\nM\tf.txt\nM\th.txt\nM\tk.txt\nA\tnew.txt\nD\tu.txt\n");
  ASSERT_TRUE(index->add({"u.txt"}, /*force=*/true).has_value());
  ASSERT_TRUE(index->remove({"new.txt"}).has_value());
  EXPECT_EQ(diff(), "D\td.txt\nM\tf.txt\nM\th.txt\nM\tk.txt\n");
  EXPECT_EQ(read_file(repo / ".git" / "index"), index_before);
  // The empty blob of the new file went to the copy's own objects.
  EXPECT_EQ(files_below(repo / ".git"), git_dir_before);
}

// The files that differ from the copy's entries are named, paths in conflict aside; run from a
// folder, those of that folder only, relative to it.
TEST(PatchIndex, ChangesAreNamedFromTheRunsFolderWithConflictsAround) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  make_git_repo(repo, {{"c.txt", "base\n"}, {"keep.txt", "k\n"}, {"sub/s.txt", "s\n"}});
  auto commit = [&](const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, content] : files) write_file(repo / path, content);
    run_ok("git", {"add", "-A"}, repo);
    run_ok("git", {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-qm", "x"},
           repo);
  };
  run_ok("git", {"checkout", "-qb", "side"}, repo);
  commit({{"c.txt", "side\n"}, {"added.txt", "side\n"}});
  run_ok("git", {"checkout", "-q", "-"}, repo);
  commit({{"c.txt", "main\n"}, {"added.txt", "main\n"}});
  // Conflicts in both files: three stages of c.txt, two of added.txt.
  auto merged = process::run(process::Command{
      "git",
      {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "merge", "-q", "side"},
      repo});
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->status.code, 1) << merged->out.bytes << merged->err.bytes;
  write_file(repo / "sub" / "s.txt", "s2\n");
  write_file(repo / "keep.txt", "k2\n");

  TempDir scratch;
  auto paths = repository_paths(Git(), repo);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(paths->prefix, "");
  auto index = PatchIndex::copy(Git(), repo, *paths, scratch.path());
  ASSERT_TRUE(index.has_value()) << index.error();
  auto all = index->see_work_tree({}, {});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(*all, (std::vector<std::string>{"keep.txt", "sub/s.txt"}));

  TempDir sub_scratch;
  auto sub_paths = repository_paths(Git(), repo / "sub");
  ASSERT_TRUE(sub_paths.has_value()) << sub_paths.error();
  EXPECT_EQ(sub_paths->prefix, "sub/");
  auto sub_index = PatchIndex::copy(Git(), repo / "sub", *sub_paths, sub_scratch.path());
  ASSERT_TRUE(sub_index.has_value()) << sub_index.error();
  write_file(repo / "c.txt", "resolved\n");
  auto changed = sub_index->see_work_tree({}, {});
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(*changed, std::vector<std::string>{"s.txt"});
}

// FIFOs are found by the types their folders list: where a tracked file was, in a changed
// file's folder whatever the clocks say, and new ones only when made since the run's start and
// not ignored themselves, also in new folders git lists nothing in, unless git ignores those (a
// name that looks like pathspec magic, a rule that a negated one undoes) or they are a
// submodule's.
TEST(NonRegularFiles, AreFoundWhereTrackedFilesWereAndWhenNew) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  make_git_repo(repo, {{".gitignore", "build/\n:(top)gen/\nout/*\n!out/keep/\n*.pipe\n"},
                       {"a.txt", "a\n"},
                       {"sub/b.txt", "b\n"},
                       {"sub/c.txt", "c\n"}});
  fs::remove(repo / "sub" / "b.txt");
  ASSERT_EQ(::mkfifo((repo / "sub" / "b.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((repo / "sub" / "new.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((repo / "sub" / "ignored.pipe").c_str(), 0600), 0);
  for (const char* folder :
       {"alone", "x/y/z", "build/deep", ":(top)gen/in", "out/keep/in", "out/other/in", ":!neg"}) {
    fs::create_directories(repo / folder);
    ASSERT_EQ(::mkfifo((repo / folder / "p.fifo").c_str(), 0600), 0);
  }
  write_file(repo / "x" / "f.txt", "f\n");
  // A submodule's folder is its own repository's.
  const std::string head = run_ok("git", {"rev-parse", "HEAD"}, repo).out.bytes.substr(0, 40);
  run_ok("git", {"update-index", "--add", "--cacheinfo", "160000," + head + ",mod"}, repo);
  fs::create_directories(repo / "mod");
  ASSERT_EQ(::mkfifo((repo / "mod" / "p.fifo").c_str(), 0600), 0);
  auto paths = repository_paths(Git(), repo);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  TempDir scratch;
  auto index = PatchIndex::copy(Git(), repo, *paths, scratch.path());
  ASSERT_TRUE(index.has_value()) << index.error();
  auto listing = index->list();
  ASSERT_TRUE(listing.has_value()) << listing.error();
  auto changed = index->see_work_tree({}, {});
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(*changed, std::vector<std::string>{"sub/b.txt"});

  RunBase later;
  later.started = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto tree = WorkTree::open(repo);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  const auto after_all = find_non_regular_files(Git(), repo, *tree, *listing, *changed, later);
  EXPECT_EQ(after_all.in_place, std::vector<std::string>{"sub/b.txt"});
  EXPECT_EQ(after_all.fresh, std::vector<std::string>{});
  const auto since_start =
      find_non_regular_files(Git(), repo, *tree, *listing, *changed, RunBase{});
  EXPECT_EQ(since_start.in_place, std::vector<std::string>{"sub/b.txt"});
  EXPECT_EQ(since_start.fresh,
            (std::vector<std::string>{":!neg/p.fifo", "alone/p.fifo", "out/keep/in/p.fifo",
                                      "sub/new.fifo", "x/y/z/p.fifo"}));
}

// The binary pass's own git directory shares the repository's objects, reads the settings the
// repository reads (a rule that names the repository's git directory included, and values that
// need quoting), and ranks its attributes above the repository's.
TEST(BinaryMarking, TheOwnGitDirectoryReadsTheRepositorysSettingsAndOutranksItsAttributes) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  make_git_repo(repo, {{".gitattributes", "*.txt diff\n"}, {"l.txt", "caf\xe9\n"}});
  write_file(repo / "l.txt", "caf\xe9 au lait\n");
  write_file(dir.path() / "crlf.config", "[core]\n\tautocrlf = input\n");
  write_file(repo / ".git" / "config",
             read_file(repo / ".git" / "config") + "[includeIf \"gitdir:" + repo.string() +
                 "/.git\"]\n\tpath = " + (dir.path() / "crlf.config").string() +
                 "\n[odd \"sub.section\"]\n\tquoted = \" a \\\"b\\\" \\\\c\\t\"\n\tbare\n");
  auto paths = repository_paths(Git(), repo);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  TempDir scratch;
  auto index = PatchIndex::copy(Git(), repo, *paths, scratch.path());
  ASSERT_TRUE(index.has_value()) << index.error();
  auto env = binary_pass_env(Git(), repo, *paths, index->git_dir(), index->env());
  ASSERT_TRUE(env.has_value()) << env.error();
  // The directory has no refs of its own: the patch step names the commit.
  const std::string head = run_ok("git", {"rev-parse", "HEAD"}, repo).out.bytes.substr(0, 40);
  auto own = process::run(process::Command{"git", {"diff", "--binary", head}, repo, *env});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->status.code, 0) << own->err.bytes;
  EXPECT_NE(own->out.bytes.find("GIT binary patch"), std::string::npos) << own->out.bytes;
  // A bare key reads as true; `--bool` says so.
  const std::vector<std::vector<std::string>> asked = {
      {"core.autocrlf"}, {"odd.sub.section.quoted"}, {"--bool", "odd.sub.section.bare"}};
  const std::vector<std::string> answers = {"input\n", " a \"b\" \\c\t\n", "true\n"};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    std::vector<std::string> args = {"config", "--get"};
    args.insert(args.end(), asked[i].begin(), asked[i].end());
    auto setting = process::run(process::Command{"git", args, repo, *env});
    ASSERT_TRUE(setting.has_value());
    EXPECT_EQ(setting->out.bytes, answers[i]) << asked[i].back();
  }
}

}  // namespace
}  // namespace korvane::benchmark::testing
