#include "patch/take_patch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "../benchmark/cli_fixture.hpp"
#include "../benchmark/patch_replay.hpp"
#include "benchmark/swe_agent.hpp"
#include "patch/new_files.hpp"
#include "process_probe.hpp"
#include "text/utf8.hpp"

namespace korvane::benchmark::testing {
namespace {

using namespace korvane::patch;

std::vector<std::string> left_out_paths(const RunPatch& patch) {
  std::vector<std::string> paths;
  for (const auto& file : patch.left_out) paths.push_back(file.path);
  return paths;
}

// Files untracked when the run began are not its work.
TEST(TakePatch, CleanRepositoryGivesAnEmptyPatchAndUntrackedFilesStayOut) {
  TempDir dir;
  make_git_repo(dir.path(), {{"a.txt", "one\n"}});
  write_file(dir.path() / "new.txt", "untracked\n");
  auto patch = take_patch(dir.path(), record_run_base(dir.path()));
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->patch, "");
  EXPECT_TRUE(patch->changed_paths.empty());
}

TEST(TakePatch, LargeBinaryAndNonUtf8ChangesComeBackWhole) {
  TempDir dir;
  make_git_repo(
      dir.path(),
      {{"big.txt", "start\n"}, {"latin1.txt", "caf\xe9\n"}, {"bin.dat", std::string("\0\1", 2)}});
  const RunBase base = record_run_base(dir.path());
  // Far more than a pipe holds, so the patch must be read while git is still writing.
  std::string big;
  for (int i = 0; i < 60000; ++i) big += "line " + std::to_string(i) + " of a long change\n";
  write_file(dir.path() / "big.txt", big);
  write_file(dir.path() / "latin1.txt", "caf\xe9 au lait\n");
  write_file(dir.path() / "bin.dat", std::string("\0\2\3", 3));

  auto patch = take_patch(dir.path(), base);
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_GT(patch->patch.size(), big.size());
  EXPECT_NE(patch->patch.find("+line 59999 of a long change\n"), std::string::npos);
  // The Latin-1 file is a binary patch too, so the patch applies byte for byte.
  EXPECT_NE(patch->patch.find("diff --git a/latin1.txt b/latin1.txt\nindex "), std::string::npos);
  EXPECT_EQ(quorl::text::to_valid_utf8(patch->patch), patch->patch);
  EXPECT_EQ(patch->changed_paths, (std::vector<std::string>{"big.txt", "bin.dat", "latin1.txt"}));

  run_ok("git", {"stash", "-q"}, dir.path());
  write_file(dir.path() / "p.patch", patch->patch);
  run_ok("git", {"apply", "--binary", "p.patch"}, dir.path());
  EXPECT_EQ(read_file(dir.path() / "latin1.txt"), "caf\xe9 au lait\n");
  EXPECT_EQ(read_file(dir.path() / "bin.dat"), std::string("\0\2\3", 3));
  EXPECT_EQ(read_file(dir.path() / "big.txt"), big);
}

// git's variables in the program's environment neither send its calls to another repository nor
// reshape the patch or the pathspec that keeps the program's own files out.
TEST(TakePatch, GitsVariablesNeitherRedirectNorReshapeThePatch) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const fs::path other = dir.path() / "other";
  make_git_repo(repo, {{"a.txt", "1\n2\n3\n4\n5\n6\n7\n"}});
  make_git_repo(other, {{"o.txt", "o\n"}});
  const RunBase base = record_run_base(repo);
  write_file(repo / "a.txt", "1\n2\n3\nfour\n5\n6\n7\n");
  write_file(repo / ".korvaneos" / "own.txt", "own\n");
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"GIT_DIR", (other / ".git").string()},
      {"GIT_WORK_TREE", other.string()},
      {"GIT_INDEX_FILE", (other / ".git" / "index").string()},
      {"GIT_DIFF_OPTS", "--unified=0"},
      {"GIT_LITERAL_PATHSPECS", "1"},
  };
  for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
  auto patch = take_patch(repo, base);
  for (const auto& [name, value] : variables) ::unsetenv(name.c_str());
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->changed_paths, std::vector<std::string>{"a.txt"});
  EXPECT_NE(patch->patch.find("@@ -1,7 +1,7 @@\n 1\n"), std::string::npos) << patch->patch;
}

// A multi-megabyte change of text and binary files comes back exactly as git prints it.
TEST(TakePatch, ALargeChangeComesBackAsGitPrintsIt) {
  TempDir dir;
  std::string binary_before, binary_after;
  for (std::uint32_t i = 0; i < 300000; ++i) {
    binary_before.push_back(static_cast<char>((i * 7919u) >> 3));
    binary_after.push_back(static_cast<char>((i * 104729u) >> 5));
  }
  make_git_repo(dir.path(), {{"text.txt", "start\n"}, {"blob.bin", binary_before}});
  const RunBase base = record_run_base(dir.path());
  ASSERT_TRUE(base.commit.has_value());
  std::string text;
  for (int i = 0; text.size() < (std::size_t{3} << 20); ++i) {
    text += "row " + std::to_string(i) + "\t\"q\" \\ caf\xC3\xA9 \x01\x1f\r\n";
  }
  write_file(dir.path() / "text.txt", text);
  write_file(dir.path() / "blob.bin", binary_after);

  auto patch = take_patch(dir.path(), base);
  ASSERT_TRUE(patch.has_value()) << patch.error();
  const auto direct = run_ok("git", {"diff", "--binary", *base.commit}, dir.path());
  EXPECT_GT(patch->patch.size(), text.size());
  EXPECT_TRUE(patch->patch == direct.out.bytes) << "the patch differs from git's own output";
  EXPECT_NE(patch->patch.find("GIT binary patch"), std::string::npos);
  EXPECT_EQ(patch->changed_paths, (std::vector<std::string>{"blob.bin", "text.txt"}));
}

// Against the run's start: staged, committed and created work all count, files untracked at the
// start do not; the repository's index is not touched; names come from git unquoted.
TEST(TakePatch, MeasuresFromTheRunBaseWithTheFilesTheToolsCreated) {
  TempDir dir;
  make_git_repo(dir.path(), {{"a.py", "a = 1\n"}, {"b.py", "b = 1\n"}});
  write_file(dir.path() / "old_scratch.txt", "before the run\n");
  const RunBase base = record_run_base(dir.path());
  ASSERT_TRUE(base.commit.has_value());
  EXPECT_EQ(base.commit->size(), 40u);
  EXPECT_EQ(base.untracked, std::set<std::string>{"old_scratch.txt"});
  wait_for_file_clock(base.started);

  write_file(dir.path() / "a.py", "a = 2\n");
  run_ok("git", {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-qam", "a"},
         dir.path());
  write_file(dir.path() / "b.py", "b = 2\n");
  run_ok("git", {"add", "b.py"}, dir.path());
  write_file(dir.path() / "sub dir" / "new \"mod\".py", "n = 1\n");
  write_file(dir.path() / "old_scratch.txt", "changed by the tool\n");
  const std::string index_before = read_file(dir.path() / ".git" / "index");

  auto patch = take_patch(dir.path(), base,
                          {"sub dir/new \"mod\".py", "old_scratch.txt", "./a.py", "gone.py"});
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->changed_paths,
            (std::vector<std::string>{"a.py", "b.py", "sub dir/new \"mod\".py"}));
  EXPECT_NE(patch->patch.find("-a = 1\n+a = 2\n"), std::string::npos) << patch->patch;
  EXPECT_NE(patch->patch.find("-b = 1\n+b = 2\n"), std::string::npos) << patch->patch;
  EXPECT_NE(patch->patch.find("+n = 1\n"), std::string::npos) << patch->patch;
  EXPECT_EQ(patch->patch.find("scratch"), std::string::npos) << patch->patch;
  // Not the run's work, but written by it: named.
  EXPECT_EQ(patch->left_out,
            (std::vector<LeftOut>{{"old_scratch.txt", LeftOutReason::kThereAtStart}}));
  EXPECT_EQ(read_file(dir.path() / ".git" / "index"), index_before);
}

// A rewrite of the same size inside the second the index was written looks clean by its stat
// data; git compares such racy entries by content only when it sees the index's own time.
TEST(TakePatch, SameSizeRewriteInTheIndexSecondIsSeen) {
  TempDir dir;
  make_git_repo(dir.path(), {{"a.py", "x = 1\n"}});
  // ctime cannot be set back, so the stat data that must match is mtime, size and inode.
  run_ok("git", {"config", "core.trustctime", "false"}, dir.path());
  const RunBase base = record_run_base(dir.path());
  const fs::path file = dir.path() / "a.py";
  const fs::path index = dir.path() / ".git" / "index";
  const auto then = fs::last_write_time(file) - std::chrono::seconds(100);
  fs::last_write_time(file, then);
  run_ok("git", {"update-index", "-q", "--refresh"}, dir.path());

  write_file(file, "x = 2\n");
  fs::last_write_time(file, then);
  fs::last_write_time(index, then);

  auto patch = take_patch(dir.path(), base, {});
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_NE(patch->patch.find("-x = 1\n+x = 2\n"), std::string::npos) << patch->patch;
  EXPECT_EQ(patch->changed_paths, std::vector<std::string>{"a.py"});
}

TEST(TakePatch, WithoutACommitTheCreatedFilesStillCount) {
  TempDir dir;
  run_ok("git", {"init", "-q"}, dir.path());
  write_file(dir.path() / "before.py", "b = 1\n");
  const RunBase base = record_run_base(dir.path());
  EXPECT_FALSE(base.commit.has_value());
  write_file(dir.path() / "made.py", "m = 1\n");
  write_file(dir.path() / "other.py", "o = 1\n");
  auto patch = take_patch(dir.path(), base, {"made.py"});
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->changed_paths, (std::vector<std::string>{"made.py", "other.py"}));
  EXPECT_NE(patch->patch.find("+m = 1\n"), std::string::npos) << patch->patch;
  EXPECT_FALSE(fs::exists(dir.path() / ".git" / "index"));
}

// An executable shell script.
void make_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// The patch applied with `git apply` to a fresh repository holding `files`; git's error text
// when it does not apply.
std::string apply_to_clean_repo(const fs::path& fresh, const std::string& patch,
                                const std::vector<std::pair<std::string, std::string>>& files) {
  make_git_repo(fresh, files);
  write_file(fresh / ".." / "fresh.patch", patch);
  auto applied = process::run(process::Command{
      "git", {"apply", "--binary", (fresh / ".." / "fresh.patch").string()}, fresh});
  if (!applied) return applied.error().to_string();
  return applied->status.code == 0 ? "" : applied->err.bytes;
}

// The repository's own attributes give Python files a diff driver; the binary pass's own
// attributes unset it, so the Latin-1 change still comes back as a binary patch and applies
// byte for byte.
TEST(TakePatch, ANonUtf8FileWithADiffDriverComesBackWhole) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {".gitattributes", "*.py diff=python\n"}, {"l.py", "x = 'caf\xe9'\n"}, {"m.py", "m = 1\n"}};
  make_git_repo(dir.path() / "repo", files);
  const RunBase base = record_run_base(dir.path() / "repo");
  write_file(dir.path() / "repo" / "l.py", "x = 'caf\xe9 au lait'\n");
  write_file(dir.path() / "repo" / "m.py", "m = 2\n");

  auto patch = take_patch(dir.path() / "repo", base);
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_TRUE(quorl::text::is_valid_utf8(patch->patch));
  EXPECT_EQ(patch->patch.find("\xef\xbf\xbd"), std::string::npos) << patch->patch;
  EXPECT_NE(patch->patch.find("GIT binary patch"), std::string::npos) << patch->patch;
  ASSERT_EQ(apply_to_clean_repo(dir.path() / "fresh", patch->patch, files), "") << patch->patch;
  EXPECT_EQ(read_file(dir.path() / "fresh" / "l.py"), "x = 'caf\xe9 au lait'\n");
  EXPECT_EQ(read_file(dir.path() / "fresh" / "m.py"), "m = 2\n");
}

// Settings a repository or its user may hold that would reshape the patch or make git run the
// repository's programs: none of them changes what the run reports, and none of the programs
// runs. Before, diff.external alone gave an empty patch.
TEST(TakePatch, RepositorySettingsNeitherShapeThePatchNorRunPrograms) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const fs::path marks = dir.path() / "marks";
  fs::create_directories(marks);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"calc.py", "def add(a, b):\n    return a - b\n\n\nprint(add(1, 2))\n"},
      {"\xc3\xa4.py", "x = 1\n"},
      {".gitattributes", "*.py diff=shout\n"},
  };
  make_git_repo(repo, files);
  make_script(dir.path() / "external", "touch '" + (marks / "external").string() + "'\n");
  make_script(dir.path() / "fsmonitor", "touch '" + (marks / "fsmonitor").string() + "'\nexit 1\n");
  make_script(repo / ".git" / "hooks" / "post-index-change",
              "touch '" + (marks / "post-index-change").string() + "'\n");
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"diff.external", (dir.path() / "external").string()},
           {"diff.noprefix", "true"},
           {"diff.mnemonicPrefix", "true"},
           // Hunks without context do not apply without --unidiff-zero.
           {"diff.context", "0"},
           {"core.quotePath", "false"},
           {"color.ui", "always"},
           {"diff.shout.textconv", "touch '" + (marks / "textconv").string() + "'; tr a-z A-Z <"},
           {"core.fsmonitor", (dir.path() / "fsmonitor").string()},
       }) {
    run_ok("git", {"config", key, value}, repo);
  }
  const RunBase base = record_run_base(repo);
  write_file(repo / "calc.py", "def add(a, b):\n    return a + b\n\n\nprint(add(1, 2))\n");
  write_file(repo / "\xc3\xa4.py", "x = 2\n");
  write_file(repo / "made.py", "m = 1\n");

  auto patch = take_patch(repo, base, {"made.py"});
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_NE(patch->patch.find("diff --git a/calc.py b/calc.py\n"), std::string::npos)
      << patch->patch;
  EXPECT_NE(patch->patch.find("+    return a + b\n"), std::string::npos) << patch->patch;
  EXPECT_NE(patch->patch.find("diff --git \"a/\\303\\244.py\" \"b/\\303\\244.py\"\n"),
            std::string::npos)
      << patch->patch;
  EXPECT_EQ(patch->patch.find('\x1b'), std::string::npos) << patch->patch;
  EXPECT_EQ(patch->changed_paths, (std::vector<std::string>{"calc.py", "made.py", "\xc3\xa4.py"}));
  EXPECT_EQ(apply_to_clean_repo(dir.path() / "fresh", patch->patch, files), "") << patch->patch;
  EXPECT_EQ(read_file(dir.path() / "fresh" / "calc.py"), read_file(repo / "calc.py"));
  EXPECT_EQ(read_file(dir.path() / "fresh" / "made.py"), "m = 1\n");
  std::vector<std::string> ran;
  for (const auto& entry : fs::directory_iterator(marks)) ran.push_back(entry.path().filename());
  EXPECT_TRUE(ran.empty()) << "ran: " << ran.front();
}

// A submodule moved to another commit is a gitlink change that applies, whatever form the
// repository's settings give submodules in a diff.
TEST(TakePatch, ASubmoduleCommitComesBackAsAGitlinkChange) {
  TempDir dir;
  make_git_repo(dir.path() / "lib", {{"lib.py", "v = 1\n"}});
  const fs::path repo = dir.path() / "repo";
  make_git_repo(repo, {{"main.py", "import lib\n"}});
  run_ok("git",
         {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
          (dir.path() / "lib").string(), "lib"},
         repo);
  const std::vector<std::string> commit = {
      "-c",  "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-am",
      "next"};
  run_ok("git", commit, repo);
  run_ok("git", {"config", "diff.submodule", "log"}, repo);
  const RunBase base = record_run_base(repo);
  write_file(repo / "lib" / "lib.py", "v = 2\n");
  run_ok("git", commit, repo / "lib");
  const std::string moved_to = run_ok("git", {"rev-parse", "HEAD"}, repo / "lib").out.bytes;

  auto patch = take_patch(repo, base);
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_NE(patch->patch.find("diff --git a/lib b/lib\n"), std::string::npos) << patch->patch;
  EXPECT_NE(patch->patch.find("+Subproject commit " + moved_to), std::string::npos) << patch->patch;
}

// A relative TMPDIR names a folder from our directory, not from the repository git runs in.
TEST(TakePatch, ARelativeTemporaryFolderStillTakesThePatch) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  make_git_repo(repo, {{"a.py", "a = 1\n"}});
  const RunBase base = record_run_base(repo);
  write_file(repo / "a.py", "a = 2\n");
  write_file(repo / "made.py", "m = 1\n");
  write_file(repo / "latin1.txt", "caf\xe9\n");
  fs::create_directories(dir.path() / "tmp");
  const std::string saved_tmp = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(dir.path());
  ::setenv("TMPDIR", "tmp", 1);
  auto patch = take_patch(repo, base, {"latin1.txt"});
  fs::current_path(saved_cwd);
  if (saved_tmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  }
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->changed_paths, (std::vector<std::string>{"a.py", "latin1.txt", "made.py"}));
  EXPECT_NE(patch->patch.find("diff --git a/latin1.txt b/latin1.txt\nnew file mode 100644\n"
                              "index 0000000000000000000000000000000000000000.."),
            std::string::npos)
      << patch->patch;
  EXPECT_NE(patch->patch.find("GIT binary patch"), std::string::npos) << patch->patch;
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

// A TMPDIR that names no folder fails the patch step with one message, not an exception.
TEST(TakePatch, AMissingTemporaryFolderIsAnError) {
  TempDir dir;
  make_git_repo(dir.path(), {{"a.py", "a = 1\n"}});
  const RunBase base = record_run_base(dir.path());
  write_file(dir.path() / "a.py", "a = 2\n");
  const std::string saved_tmp = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", (dir.path() / "no-such-folder").c_str(), 1);
  tl::expected<RunPatch, std::string> patch;
  EXPECT_NO_THROW(patch = take_patch(dir.path(), base));
  if (saved_tmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  }
  ASSERT_FALSE(patch.has_value());
  EXPECT_TRUE(patch.error().starts_with("cannot make the patch's scratch folder: "))
      << patch.error();
}

// A clean filter that never ends holds git (the refresh of the index copy is the first call to
// run it); the call ends at its time limit, or when the run is told to stop, with git's whole
// group, and the run's temporary folder goes too.
TEST(TakePatch, AHangingCleanFilterEndsAtTheLimitOrTheStop) {
  struct Case {
    std::string name;
    bool by_stop;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"time limit", false, "git update-index failed: git did not finish within 3 s"},
      {"stop", true, "git update-index failed: stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path repo = dir.path() / "repo";
    make_git_repo(repo, {{"data.txt", "one\n"}, {".gitattributes", "data.txt filter=hang\n"}});
    // An argument no other process has, to find the filter's sleep wherever it went.
    const std::string marker = "99999.2" + std::to_string(::getpid() % 1000);
    run_ok("git",
           {"config", "filter.hang.clean",
            "touch '" + (dir.path() / "filtering").string() + "'; sleep " + marker + "; cat"},
           repo);
    const RunBase base = record_run_base(repo);
    // The start's count of changes may have run the filter already, up to its own limit.
    fs::remove(dir.path() / "filtering");
    write_file(repo / "data.txt", "two\n");
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const std::string saved_tmp = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);

    std::stop_source stop;
    std::jthread stopper;
    if (c.by_stop) {
      stopper = std::jthread([&] {
        if (korvane::test::eventually([&] { return fs::exists(dir.path() / "filtering"); })) {
          stop.request_stop();
        }
      });
    }
    auto patch = take_patch(
        repo, base, {},
        Git(stop.get_token(), c.by_stop ? kGitTimeLimit : std::chrono::milliseconds(3000)));
    if (stopper.joinable()) stopper.join();
    if (saved_tmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    }
    ASSERT_FALSE(patch.has_value());
    EXPECT_EQ(patch.error(), c.error);
    EXPECT_TRUE(fs::exists(dir.path() / "filtering"));
    EXPECT_EQ(korvane::test::processes_with_argument(marker), std::vector<pid_t>{});
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

// Work made outside the file tools counts: a moved file is a rename, copies and files a command
// wrote are added, an empty package file too. New files that are not text of at most 1 MiB stay
// out and are named, unless the file tools made them; ignored files and the program's own files
// are neither, and files untracked at the start stay out, named when the run wrote them.
TEST(TakePatch, NewFilesEnterByTheToolsOrAsSmallText) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"calc.py", "def add(a, b):\n    return a + b\n"},
      {"old.py", "def old():\n    return 1\n"},
      {".gitignore", "*.log\n"},
  };
  make_git_repo(repo, files);
  write_file(repo / "start.txt", "untracked before the run\n");
  const RunBase base = record_run_base(repo);
  wait_for_file_clock(base.started);

  std::string big;
  while (big.size() <= kMaxNewTextBytes) big += "a line of a large text file\n";
  fs::rename(repo / "old.py", repo / "new.py");
  fs::copy_file(repo / "calc.py", repo / "copy.py");
  write_file(repo / "heredoc.py", "print('made by cat <<EOF')\n");
  write_file(repo / "pkg" / "__init__.py", "");
  write_file(repo / "made_big.txt", big);
  write_file(repo / "big_out.txt", big);
  write_file(repo / "__pycache__" / "calc.cpython-311.pyc", std::string("\xa7\x0d\x0d\x0a\0\0", 6));
  write_file(repo / "nul.txt", std::string("a\0b\n", 4));
  write_file(repo / "latin1.txt", "caf\xe9\n");
  write_file(repo / "run.log", "ignored\n");
  write_file(repo / "start.txt", "changed\n");
  write_file(repo / ".korvaneos" / "output" / "1-fetch-0123abcd.txt", "spilled\n");

  auto patch = take_patch(repo, base, {"made_big.txt"});
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->changed_paths,
            (std::vector<std::string>{"copy.py", "heredoc.py", "made_big.txt", "new.py", "old.py",
                                      "pkg/__init__.py"}));
  EXPECT_EQ(left_out_paths(*patch),
            (std::vector<std::string>{"__pycache__/calc.cpython-311.pyc", "big_out.txt",
                                      "latin1.txt", "nul.txt", "start.txt"}));
  EXPECT_NE(patch->patch.find("rename from old.py\nrename to new.py\n"), std::string::npos)
      << patch->patch.substr(0, 4000);

  ASSERT_EQ(apply_to_clean_repo(dir.path() / "fresh", patch->patch, files), "");
  const fs::path fresh = dir.path() / "fresh";
  EXPECT_FALSE(fs::exists(fresh / "old.py"));
  for (const char* name : {"new.py", "copy.py", "heredoc.py", "pkg/__init__.py", "made_big.txt"}) {
    ASSERT_TRUE(fs::exists(fresh / name)) << name;
    EXPECT_TRUE(read_file(fresh / name) == read_file(repo / name)) << name;
  }
  for (const char* name : {"big_out.txt", "nul.txt", "run.log", "start.txt", ".korvaneos"}) {
    EXPECT_FALSE(fs::exists(fresh / name)) << name;
  }
}

void git_in(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=T", "-c", "user.email=t@example.invalid"});
  run_ok("git", std::move(args), repo);
}

// Bytes that are no text: every value, NUL included.
std::string binary_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 2);
  return bytes;
}

// However the tree was reached, the patch applied to the start commit gives it: moves of files
// that are not small text, an index that assumes files unchanged, a sparse checkout, a rewritten
// .gitignore, diff attributes, new links, staged files that were there before the run.
TEST(TakePatch, ThePatchGivesTheRunsTree) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::function<void(const fs::path&)> before;  // before the run's start is read
    std::function<void(const fs::path&)> work;
    std::vector<std::string> not_work;  // in the tree, not in the patch
  };
  std::string big;
  while (big.size() < (std::size_t{2} << 20)) big += "a line of a two-megabyte text file\n";
  const std::string logo = binary_bytes(3000, 7);
  const std::vector<Case> cases = {
      {"moves of a binary, a Latin-1 and a 2 MiB file",
       {{"logo.png", logo}, {"legacy.txt", "caf\xe9\n"}, {"big.txt", big}},
       nullptr,
       [](const fs::path& repo) {
         fs::create_directories(repo / "assets");
         fs::rename(repo / "logo.png", repo / "assets" / "logo.png");
         fs::rename(repo / "legacy.txt", repo / "renamed.txt");
         fs::rename(repo / "big.txt", repo / "big2.txt");
       },
       {}},
      {"a binary file moved and edited",
       {{"data.bin", binary_bytes(8000, 3)}},
       nullptr,
       [](const fs::path& repo) {
         std::string moved = read_file(repo / "data.bin");
         moved[100] = 'x';
         fs::remove(repo / "data.bin");
         write_file(repo / "moved.bin", moved);
       },
       {}},
      {"every file unstaged",
       {{"icon.png", logo}, {"a.txt", "a\n"}},
       nullptr,
       [](const fs::path& repo) {
         git_in(repo, {"rm", "-r", "-q", "--cached", "."});
       },
       {}},
      {"edits after an add under core.ignoreStat",
       {{"f.txt", "return 1\n"}, {"h.txt", "h\n"}},
       [](const fs::path& repo) {
         git_in(repo, {"config", "core.ignoreStat", "true"});
         git_in(repo, {"update-index", "--assume-unchanged", "h.txt"});
       },
       [](const fs::path& repo) {
         write_file(repo / "f.txt", "return 2\n");
         git_in(repo, {"add", "f.txt"});
         write_file(repo / "f.txt", "return 3\n");
         write_file(repo / "h.txt", "h2\n");
       },
       {}},
      {"a sparse checkout's absent file",
       {{"kept.txt", "k\n"}, {"docs/absent.txt", "a\n"}},
       [](const fs::path& repo) {
         git_in(repo, {"update-index", "--skip-worktree", "docs/absent.txt"});
         fs::remove_all(repo / "docs");
       },
       [](const fs::path& repo) { write_file(repo / "kept.txt", "k2\n"); },
       {"docs/"}},
      {"a rewritten .gitignore, everything staged",
       {{".gitignore", ".env\nbuild/\n"}, {"a.txt", "a\n"}},
       [](const fs::path& repo) {
         write_file(repo / ".env", "SECRET=1\n");
         write_file(repo / "build" / "out.txt", "built\n");
         write_file(repo / "notes.txt", "untracked before\n");
       },
       [](const fs::path& repo) {
         write_file(repo / ".gitignore", "__pycache__/\n");
         write_file(repo / "a.txt", "a2\n");
         git_in(repo, {"add", "-A"});
       },
       {".env", "build/", "notes.txt"}},
      {"a file untracked before and committed by the run",
       {{"a.txt", "a\n"}},
       [](const fs::path& repo) { write_file(repo / "notes.txt", "untracked before\n"); },
       [](const fs::path& repo) {
         git_in(repo, {"add", "notes.txt"});
         git_in(repo, {"commit", "-q", "-m", "notes"});
       },
       {}},
      {"a Latin-1 edit under *.txt diff",
       {{".gitattributes", "*.txt diff\n"}, {"l.txt", "caf\xe9\n"}, {"u.txt", "u\n"}},
       nullptr,
       [](const fs::path& repo) {
         write_file(repo / "l.txt", "caf\xe9 au lait\n");
         write_file(repo / "u.txt", "u2\n");
       },
       {}},
      {"a Latin-1 edit under *.txt diff=python",
       {{".gitattributes", "*.txt diff=python\n"}, {"l.txt", "caf\xe9\n"}},
       nullptr,
       [](const fs::path& repo) { write_file(repo / "l.txt", "caf\xe9 au lait\n"); },
       {}},
      {"new symbolic links",
       {{"a.txt", "a\n"}},
       nullptr,
       [](const fs::path& repo) {
         fs::create_symlink("a.txt", repo / "link.txt");
         fs::create_symlink("/nowhere/at/all", repo / "dangling");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path repo = dir.path() / "repo";
    make_git_repo(repo, c.files);
    if (c.before) c.before(repo);
    const RunBase base = record_run_base(repo);
    c.work(repo);
    auto patch = take_patch(repo, base, {});
    ASSERT_TRUE(patch.has_value()) << patch.error();
    EXPECT_EQ(patch->patch.find("\xef\xbf\xbd"), std::string::npos);
    EXPECT_TRUE(patch->left_out.empty()) << patch->left_out.front().path;
    for (const auto& path : c.not_work) {
      EXPECT_EQ(patch->patch.find(" b/" + path), std::string::npos) << path;
    }
    expect_patch_gives_tree(dir.path(), repo, base.commit, patch->patch, c.not_work);
  }
}

// A start commit's file the index lost (unstaged, ignored since) is the tree's, not a deletion: a
// new Latin-1 file much like it is no move of it, and stays out as new content.
TEST(TakePatch, AFileTheIndexLostIsNoDeletionToPairANewFileWith) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + " caf\xe9\n";
  make_git_repo(repo, {{".gitignore", "*.dat\n"}, {"a.txt", "a\n"}});
  write_file(repo / "kept.dat", lines);
  git_in(repo, {"add", "-f", "kept.dat"});
  git_in(repo, {"commit", "-q", "-m", "data"});
  const RunBase base = record_run_base(repo);
  git_in(repo, {"rm", "-q", "--cached", "kept.dat"});
  write_file(repo / "like.txt", lines + "one more caf\xe9\n");
  write_file(repo / "a.txt", "b\n");
  auto patch = take_patch(repo, base, {});
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->changed_paths, std::vector<std::string>{"a.txt"}) << patch->patch;
  EXPECT_EQ(patch->left_out, (std::vector<LeftOut>{{"like.txt", LeftOutReason::kNotSmallText}}));
}

// `count` lines "{stem}_{i} = {i}".
std::string numbered_lines(const std::string& stem, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += stem + "_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  }
  return text;
}

// A file deleted by the run is named moved to an ignored path only where its own content went:
// text pairs with text and binary with binary, whatever else lies beside it.
TEST(TakePatch, AFileIsNamedMovedOnlyWhereItsOwnContentWent) {
  struct Case {
    std::string name;
    // Committed, with a .gitignore of build/ unless they hold one.
    std::vector<std::pair<std::string, std::string>> files;
    std::function<void(const fs::path&)> work;
    std::vector<std::string> named;                         // moved to ignored paths
    std::function<void(const fs::path&)> before = nullptr;  // before the run's start is read
  };
  const std::string notes = numbered_lines("NOTE_LINE", 200);
  // Files that share a licence header and differ in three lines.
  std::string header;
  for (int i = 1; i <= 20; ++i) {
    header += "# Licensed under the project's terms, header line " + std::to_string(i) + "\n";
  }
  const std::string a_py = header + numbered_lines("A_OWN", 3);
  const std::string b_py = header + numbered_lines("B_OWN", 3);
  const std::string helpers = numbered_lines("HELPER_VALUE", 12);
  // An install: 200 new packages, each with its licence.
  auto install = [](const fs::path& repo) {
    for (int i = 0; i < 200; ++i) {
      const fs::path package = repo / "node_modules" / ("p" + std::to_string(i));
      write_file(package / "index.js", "module.exports = " + std::to_string(i) + ";\n");
      write_file(package / "LICENSE", "MIT License, package " + std::to_string(i) + "\n");
    }
  };
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back({"pkg/m" + std::to_string(i) + ".py",
                    header + numbered_lines("M" + std::to_string(i) + "_OWN", 3)});
  }
  const std::string data = std::string("BIN\0", 4) + binary_bytes(10000, 9);
  const std::vector<Case> cases = {
      {"a text file removed beside its copy behind a binary head",
       {{"notes.txt", notes}},
       [&](const fs::path& repo) {
         write_file(repo / "build" / "notes.o", std::string("OBJ\0", 4) + notes);
         fs::remove(repo / "notes.txt");
       },
       {}},
      {"a text file removed beside its copy with a NUL past the first look",
       {{"notes.txt", notes}},
       [&](const fs::path& repo) {
         std::string copy = notes;
         copy[2000] = '\0';
         write_file(repo / "build" / "notes.txt", copy);
         fs::remove(repo / "notes.txt");
       },
       {}},
      {"a binary file copied, removed and the copy grown",
       {{"data.bin", data}},
       [&](const fs::path& repo) {
         write_file(repo / "build" / "data.bin", data + "x");
         fs::remove(repo / "data.bin");
       },
       {"build/data.bin"}},
      {"a file removed beside a build copy of its sibling",
       {{"pkg/a.py", a_py}, {"pkg/b.py", b_py}},
       [&](const fs::path& repo) {
         fs::remove(repo / "pkg" / "a.py");
         write_file(repo / "build" / "lib" / "pkg" / "b.py", b_py);
       },
       {}},
      {"a file removed beside a backup of its sibling",
       {{".gitignore", "*.orig\n"}, {"pkg/a.py", a_py}, {"pkg/b.py", b_py}},
       [&](const fs::path& repo) {
         fs::remove(repo / "pkg" / "a.py");
         write_file(repo / "pkg" / "b.py.orig", b_py);
         write_file(repo / "pkg" / "b.py", b_py + "B_OWN_4 = 4\n");
       },
       {}},
      {"a file removed beside one generated from the header template",
       {{".gitignore", "gen/\n"},
        {"pkg/a.py", a_py},
        {"pkg/b.py", b_py},
        {"tmpl/header.txt", header}},
       [&](const fs::path& repo) {
         fs::remove(repo / "pkg" / "a.py");
         write_file(repo / "gen" / "out.py", header + "x = 1\n");
       },
       {}},
      {"sixteen files removed beside 500 generated from their header",
       many,
       [&](const fs::path& repo) {
         for (int i = 0; i < 16; ++i) fs::remove(repo / "pkg" / ("m" + std::to_string(i) + ".py"));
         for (int i = 0; i < 500; ++i) {
           write_file(repo / "build" / ("g" + std::to_string(i) + ".py"),
                      header + "GENERATED_" + std::to_string(i) + " = 1\n");
         }
       },
       {}},
      {"a file removed beside a build copy of its near twin elsewhere",
       {{"pkg/util.py", numbered_lines("UTIL", 10)},
        {"other/util.py", numbered_lines("UTIL", 9) + "UTIL_10 = 0\n"}},
       [&](const fs::path& repo) {
         fs::remove(repo / "pkg" / "util.py");
         write_file(repo / "build" / "lib" / "other" / "util.py",
                    numbered_lines("UTIL", 9) + "UTIL_10 = 0\n");
       },
       {}},
      {"a whole folder of files sharing a header removed beside files generated from it",
       {{"lib/m0.py", header + numbered_lines("L0_OWN", 3)},
        {"lib/m1.py", header + numbered_lines("L1_OWN", 3)},
        {"lib/m2.py", header + numbered_lines("L2_OWN", 3)}},
       [&](const fs::path& repo) {
         fs::remove_all(repo / "lib");
         for (int i = 0; i < 100; ++i) {
           write_file(repo / "build" / ("g" + std::to_string(i) + ".py"),
                      header + "GENERATED_" + std::to_string(i) + " = 1\n");
         }
       },
       {}},
      {"a whole folder of files sharing a header moved and each rewritten",
       {{"lib/m0.py", header + numbered_lines("L0_OWN", 3)},
        {"lib/m1.py", header + numbered_lines("L1_OWN", 3)},
        {"lib/m2.py", header + numbered_lines("L2_OWN", 3)}},
       [&](const fs::path& repo) {
         for (int i = 0; i < 3; ++i) {
           const std::string name = "m" + std::to_string(i) + ".py";
           std::string moved = read_file(repo / "lib" / name);
           moved.replace(0, moved.find('\n'), "# Licensed under other terms");
           write_file(repo / "build" / "lib" / name, moved);
         }
         fs::remove_all(repo / "lib");
       },
       {"build/lib/m0.py", "build/lib/m1.py", "build/lib/m2.py"}},
      {"a file moved beside its sibling with a header line changed",
       {{"pkg/a.py", a_py}, {"pkg/b.py", b_py}},
       [&](const fs::path& repo) {
         std::string moved = a_py;
         moved.replace(0, moved.find('\n'), "# Licensed under other terms");
         write_file(repo / "build" / "a.py", moved);
         fs::remove(repo / "pkg" / "a.py");
       },
       {"build/a.py"}},
      {"a file moved into a virtual environment and rewritten",
       {{".gitignore", ".venv/\n"}, {"settings.py", numbered_lines("SETTING", 10)}},
       [&](const fs::path& repo) {
         write_file(repo / ".venv/lib/python3.11/site-packages/app/settings.py",
                    numbered_lines("SETTING", 10) + "SETTING_11 = 11\n");
         fs::remove(repo / "settings.py");
       },
       {".venv/lib/python3.11/site-packages/app/settings.py"},
       [](const fs::path& repo) {
         for (int i = 0; i < 40; ++i) {
           write_file(repo / ".venv/lib/python3.11/site-packages" / ("pkg" + std::to_string(i)) /
                          "__init__.py",
                      "VERSION = '" + std::to_string(i) + "'\n");
         }
       }},
      {"a file moved into a new package under another name and rewritten",
       {{".gitignore", "node_modules/\n"}, {"helpers.js", helpers}},
       [&](const fs::path& repo) {
         write_file(repo / "node_modules/app/lib/index.js", helpers + "HELPER_VALUE_13 = 13\n");
         fs::remove(repo / "helpers.js");
       },
       {"node_modules/app/lib/index.js"}},
      {"a file removed during an install that brings one much like it",
       {{".gitignore", "node_modules/\n"}, {"helpers.js", helpers}},
       [&](const fs::path& repo) {
         install(repo);
         write_file(repo / "node_modules/x/lib/other.js",
                    numbered_lines("HELPER_VALUE", 9) + numbered_lines("OTHER", 3));
         fs::remove(repo / "helpers.js");
       },
       {}},
      {"a file moved into a package during an install and rewritten",
       {{".gitignore", "node_modules/\n"}, {"helpers.js", helpers}},
       [&](const fs::path& repo) {
         install(repo);
         write_file(repo / "node_modules/x/lib/helpers.js", helpers + "HELPER_VALUE_13 = 13\n");
         fs::remove(repo / "helpers.js");
       },
       {"node_modules/x/lib/helpers.js"}},
      {"a licence removed beside a new package's licence by another author",
       {{".gitignore", "node_modules/\n"},
        {"LICENSE", "MIT License\n\nCopyright (c) 2019 Ada Lovelace\n\n" + header}},
       [&](const fs::path& repo) {
         write_file(repo / "node_modules/acorn/LICENSE",
                    "MIT License\n\nCopyright (c) 2019 Charles Babbage\n\n" + header);
         fs::remove(repo / "LICENSE");
       },
       {}},
      {"a text file moved and edited among objects of its size",
       {{"notes.txt", notes}},
       [&](const fs::path& repo) {
         for (int i = 0; i < 50; ++i) {
           write_file(repo / "build" / ("o" + std::to_string(i) + ".o"),
                      std::string("\x7f"
                                  "ELF\0",
                                  5) +
                          binary_bytes(notes.size(), i));
         }
         // A new file, as an editor's save or `sed -i` leaves it: likeness alone names it.
         write_file(repo / "build" / "notes.txt", notes + "NOTE_LINE_201 = 201\n");
         fs::remove(repo / "notes.txt");
       },
       {"build/notes.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path repo = dir.path() / "repo";
    auto files = c.files;
    if (std::none_of(files.begin(), files.end(),
                     [](const auto& file) { return file.first == ".gitignore"; })) {
      files.push_back({".gitignore", "build/\n"});
    }
    make_git_repo(repo, files);
    if (c.before) c.before(repo);
    const RunBase base = record_run_base(repo);
    c.work(repo);
    auto patch = take_patch(repo, base, {});
    ASSERT_TRUE(patch.has_value()) << patch.error();
    std::vector<std::string> named;
    for (const auto& file : patch->left_out) {
      EXPECT_EQ(file.reason, LeftOutReason::kMovedToIgnored) << file.path;
      named.push_back(file.path);
    }
    EXPECT_EQ(named, c.named);
    expect_patch_gives_tree(dir.path(), repo, base.commit, patch->patch,
                            {"build/", "gen/", "pkg/b.py.orig", ".venv/", "node_modules/"});
  }
}

// A repository without a commit: what the run staged, committed or made is all in the patch,
// measured from the empty tree.
TEST(TakePatch, WithoutACommitThePatchStartsFromTheEmptyTree) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  run_ok("git", {"init", "-q"}, repo);
  const RunBase base = record_run_base(repo);
  ASSERT_FALSE(base.commit.has_value());
  write_file(repo / "staged.txt", "s\n");
  write_file(repo / "icon.png", binary_bytes(500, 1));
  git_in(repo, {"add", "staged.txt", "icon.png"});
  write_file(repo / "made.txt", "m\n");
  auto patch = take_patch(repo, base, {});
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->changed_paths, (std::vector<std::string>{"icon.png", "made.txt", "staged.txt"}));
  expect_patch_gives_tree(dir.path(), repo, std::nullopt, patch->patch);
}

// A submodule with changes not committed inside it is named: a patch cannot carry them.
TEST(TakePatch, ASubmoduleWithUncommittedChangesIsNamed) {
  TempDir dir;
  make_git_repo(dir.path() / "lib", {{"lib.txt", "v = 1\n"}});
  const fs::path repo = dir.path() / "repo";
  make_git_repo(repo, {{"main.txt", "m\n"}});
  run_ok("git",
         {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
          (dir.path() / "lib").string(), "lib"},
         repo);
  git_in(repo, {"commit", "-q", "-am", "lib"});
  run_ok("git", {"config", "-f", ".gitmodules", "submodule.lib.ignore", "all"}, repo);
  git_in(repo, {"commit", "-q", "-am", "ignored"});
  const RunBase base = record_run_base(repo);
  write_file(repo / "lib" / "lib.txt", "v = 2\n");
  auto patch = take_patch(repo, base, {});
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->left_out, (std::vector<LeftOut>{{"lib", LeftOutReason::kSubmoduleChanges}}));
  write_file(repo / "lib" / "lib.txt", "v = 1\n");
  patch = take_patch(repo, base, {});
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_TRUE(patch->left_out.empty());
}

// `git` on the search path for the life of the value: a script that runs `body` first, then the
// real git (unless `body` exits).
class WrappedGit {
 public:
  WrappedGit(const fs::path& dir, const std::string& body)
      : saved_(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin") {
    fs::create_directories(dir);
    write_file(dir / "git", "#!/bin/sh\n" + body + "PATH='" + saved_ + "' exec git \"$@\"\n");
    fs::permissions(dir / "git", fs::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
  }
  ~WrappedGit() { ::setenv("PATH", saved_.c_str(), 1); }
  WrappedGit(const WrappedGit&) = delete;
  WrappedGit& operator=(const WrappedGit&) = delete;

 private:
  std::string saved_;
};

// The number of git calls does not grow with the number of changed files, with or without
// files that are not UTF-8 and new files that are not text.
TEST(TakePatch, GitCallsDoNotGrowWithTheFiles) {
  auto calls = [](int files) {
    TempDir dir;
    const fs::path repo = dir.path() / "repo";
    std::vector<std::pair<std::string, std::string>> tracked;
    for (int i = 0; i < files; ++i) tracked.push_back({"t" + std::to_string(i) + ".txt", "a\n"});
    make_git_repo(repo, tracked);
    const RunBase base = record_run_base(repo);
    for (int i = 0; i < files; ++i) {
      write_file(repo / ("t" + std::to_string(i) + ".txt"), i % 2 ? "b\n" : "caf\xe9\n");
      write_file(repo / ("n" + std::to_string(i) + ".bin"), binary_bytes(64, i));
    }
    const fs::path log = dir.path() / "calls";
    // Each call writes one line.
    const WrappedGit counting(dir.path() / "bin", "echo \"$*\" >> '" + log.string() + "'\n");
    auto patch = take_patch(repo, base, {});
    EXPECT_TRUE(patch.has_value()) << patch.error();
    const std::string lines = read_file(log);
    return std::count(lines.begin(), lines.end(), '\n');
  };
  const auto few = calls(2);
  EXPECT_GT(few, 0);
  EXPECT_EQ(calls(60), few);
}

// With most changed files holding text that is not UTF-8, the binary pass starts beside the text
// pass. When no section needs it after all (every changed line is ASCII, far from the Latin-1
// one), its git is ended and the patch is the text pass's.
TEST(TakePatch, ABinaryPassStartedEarlyThatNoChangeNeedsIsDropped) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 1000; ++i) {
    files.push_back({"f" + std::to_string(i) + ".txt", "caf\xe9\n1\n2\n3\n4\n5\nend\n"});
  }
  make_git_repo(repo, files);
  const RunBase base = record_run_base(repo);
  for (const auto& file : files) write_file(repo / file.first, "caf\xe9\n1\n2\n3\n4\n5\nEND\n");
  const fs::path log = dir.path() / "calls";
  std::optional<WrappedGit> counting;
  counting.emplace(dir.path() / "bin", "echo \"$*\" >> '" + log.string() + "'\n");
  auto patch = take_patch(repo, base);
  counting.reset();
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_NE(read_file(log).find("--no-renames"), std::string::npos) << "no binary pass started";
  EXPECT_EQ(patch->patch.find("GIT binary patch"), std::string::npos);
  EXPECT_EQ(patch->changed_paths.size(), files.size());
  expect_patch_gives_tree(dir.path(), repo, base.commit, patch->patch);
}

// The program's spill files stay out of the patch even when the model stages everything.
TEST(TakePatch, StagedSpillFilesStayOut) {
  TempDir dir;
  make_git_repo(dir.path(), {{"a.py", "a = 1\n"}});
  const RunBase base = record_run_base(dir.path());
  write_file(dir.path() / ".korvaneos" / "output" / "1-fetch-0123abcd.txt", "spilled\n");
  write_file(dir.path() / "a.py", "a = 2\n");
  run_ok("git", {"add", "-A"}, dir.path());
  auto patch = take_patch(dir.path(), base);
  ASSERT_TRUE(patch.has_value()) << patch.error();
  EXPECT_EQ(patch->changed_paths, std::vector<std::string>{"a.py"});
  EXPECT_NE(patch->patch.find("+a = 2\n"), std::string::npos) << patch->patch;
  EXPECT_EQ(patch->patch.find(".korvaneos"), std::string::npos) << patch->patch;
  EXPECT_TRUE(patch->left_out.empty());
}

// One git call tells whether the directory is in a work tree and which commit HEAD names.
// A descriptor limit too low for git to be started is named as what it is, not taken for a
// folder that is no work tree.
TEST(RunBaseReader, AGitThatCannotStartIsNoAnswerAboutTheFolder) {
  constexpr const char* kFolder = "RUN_BASE_LIMIT_TEST_FOLDER";
  const char* given = std::getenv(kFolder);
  TempDir own;
  const fs::path dir = given != nullptr ? fs::path(given) : own.path();
  ::setenv(kFolder, dir.c_str(), 1);
  const fs::path repo = dir / "repo";
  if (given == nullptr) make_git_repo(repo, {{"a.txt", "a\n"}});
  const int code = test::as_subreaper([&] {
    // Five descriptors free, one too few for git's three pipes: the limit five above the
    // highest open, every place below it taken but five. The sanitizers' checks of the
    // failure's message open a pipe of their own, so the message is made with all five free.
    rlim_t open = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      open = std::max<rlim_t>(open, std::stoul(fd.path().filename().string()) + 1);
    }
    open += 5;
    const rlimit limit{open, open};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    for (int i = 0; i < 5 && !taken.empty(); ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    auto checked = RunBaseReader(repo).confirm_work_tree();
    const std::string expected =
        "repo_path \"" + repo.string() +
        "\" could not be looked at: git rev-parse failed: Too many open files (os error 24): "
        "the limit on open files is " +
        std::to_string(open);
    if (!checked && checked.error() == expected) return 0;
    std::fprintf(stderr, "told: %s\n", checked ? "a work tree" : checked.error().c_str());
    return 3;
  });
  ::unsetenv(kFolder);
  EXPECT_EQ(code, 0);
}

TEST(RunBaseReader, TellsTheWorkTreeAndItsCommit) {
  TempDir dir;
  const fs::path empty = dir.path() / "empty";  // a repository without a commit
  const fs::path committed = dir.path() / "committed";
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(empty);
  fs::create_directories(plain);
  run_ok("git", {"init", "-q"}, empty);
  make_git_repo(committed, {{"a.txt", "a\n"}});
  write_file(committed / "loose.txt", "x\n");
  const std::string head = run_ok("git", {"rev-parse", "HEAD"}, committed).out.bytes;
  struct Case {
    std::string what;
    fs::path path;
    bool inside;
    std::optional<std::string> commit;
    std::set<std::string> untracked;
  };
  const std::vector<Case> cases = {
      {"no commit yet", empty, true, std::nullopt, {}},
      {"a commit", committed, true, head.substr(0, 40), {"loose.txt"}},
      {"a subdirectory of the work tree", committed / "sub", true, head.substr(0, 40), {}},
      {"the git directory", committed / ".git", false, std::nullopt, {}},
      {"outside any repository", plain, false, std::nullopt, {}},
  };
  fs::create_directories(committed / "sub");
  ::setenv("GIT_CEILING_DIRECTORIES", dir.path().c_str(), 1);
  for (const auto& c : cases) {
    RunBaseReader reader(c.path);
    const auto checked = reader.check_work_tree();
    EXPECT_EQ(checked.has_value(), c.inside) << c.what;
    if (!c.inside && !checked) {
      EXPECT_EQ(checked.error(),
                "repo_path \"" + c.path.string() + "\" is not inside a git work tree")
          << c.what;
    }
    const RunBase base = reader.base();
    EXPECT_EQ(base.commit, c.inside ? c.commit : std::nullopt) << c.what;
    if (c.inside) {
      EXPECT_EQ(base.untracked, c.untracked) << c.what;
    }
  }
  ::unsetenv("GIT_CEILING_DIRECTORIES");
}

// Only what an ignore rule matches itself was ignored at the start: a file, or a folder matched
// as a whole. A folder that merely holds nothing but ignored files is not, so that new files
// there are the run's work.
TEST(RunBaseReader, OnlyWhatARuleMatchesItselfWasIgnored) {
  TempDir dir;
  make_git_repo(dir.path(), {{".gitignore", "*.pyc\nbuild/\nnode_modules/\n"}});
  write_file(dir.path() / "pkg" / "__pycache__" / "m.pyc", "x");
  write_file(dir.path() / "build" / "out" / "o.txt", "o");
  write_file(dir.path() / "web" / "node_modules" / "a" / "b.js", "b");
  const RunBase base = record_run_base(dir.path());
  EXPECT_EQ(base.ignored, (std::set<std::string, std::less<>>{"build/", "pkg/__pycache__/m.pyc",
                                                              "web/node_modules/"}));
  EXPECT_FALSE(there_at_start(base, "pkg/core.py"));
  EXPECT_FALSE(there_at_start(base, "web/index.js"));
  EXPECT_TRUE(there_at_start(base, "web/node_modules/a/c.js"));
}

// Where `.git` shows the answer, git is asked only at start(); elsewhere at once, so that
// check_work_tree can answer. A `.git` that git does not take for a repository is found out by
// confirm_work_tree. A GIT_DIR naming another repository changes nothing: git is not told.
TEST(RunBaseReader, AsksGitOnlyAtStartWhereTheWorkTreeIsEvident) {
  TempDir dir;
  const fs::path committed = dir.path() / "committed";
  const fs::path lookalike = dir.path() / "lookalike";
  const fs::path other = dir.path() / "other";
  make_git_repo(committed, {{"a.txt", "a\n"}});
  make_git_repo(other, {{"o.txt", "o\n"}});
  fs::create_directories(committed / "sub");
  fs::create_directories(lookalike / ".git");
  write_file(lookalike / ".git" / "HEAD", "ref: refs/heads/main\n");
  const std::string head = run_ok("git", {"rev-parse", "HEAD"}, committed).out.bytes.substr(0, 40);
  struct Case {
    std::string what;
    fs::path path;
    std::optional<std::string> git_dir;  // GIT_DIR while the reader runs
    bool evident;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"a work tree's top", committed, std::nullopt, true, true},
      {"a subdirectory of it", committed / "sub", std::nullopt, false, true},
      {"GIT_DIR naming another repository", committed, (other / ".git").string(), true, true},
      {"a .git that is no repository", lookalike, std::nullopt, true, false},
  };
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  const fs::path no_git = dir.path() / "no-git";
  fs::create_directories(no_git);
  ::setenv("GIT_CEILING_DIRECTORIES", dir.path().c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.git_dir) ::setenv("GIT_DIR", c.git_dir->c_str(), 1);
    {
      // Without git on the search path only a reader that did not need git can answer.
      ::setenv("PATH", no_git.c_str(), 1);
      RunBaseReader reader(c.path);
      const bool answered = reader.check_work_tree().has_value();
      ::setenv("PATH", path.c_str(), 1);
      EXPECT_EQ(answered, c.evident);
    }
    RunBaseReader reader(c.path);
    EXPECT_EQ(reader.check_work_tree().has_value(), c.evident || c.inside);
    const auto confirmed = reader.confirm_work_tree();
    EXPECT_EQ(confirmed.has_value(), c.inside);
    if (!confirmed) {
      EXPECT_EQ(confirmed.error(),
                "repo_path \"" + c.path.string() + "\" is not inside a git work tree");
    }
    EXPECT_EQ(reader.base().commit, c.inside ? std::optional<std::string>(head) : std::nullopt);
    ::unsetenv("GIT_DIR");
  }
  ::unsetenv("GIT_CEILING_DIRECTORIES");
}

// Streamed pieces and tool calls reach the gate from several threads: git starts once and every
// tool call gets the one answer.
TEST(RunStartGate, ConcurrentCallersShareOneStart) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  make_git_repo(repo, {{"a.txt", "a\n"}});
  write_file(repo / "loose.txt", "x\n");
  const std::string head = run_ok("git", {"rev-parse", "HEAD"}, repo).out.bytes.substr(0, 40);
  RunStartGate gate(repo);
  ASSERT_TRUE(gate.check_work_tree().has_value());
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&gate] {
      for (int k = 0; k < 100; ++k) gate.answer_started();
      EXPECT_EQ(gate.before_tool(), std::nullopt);
    });
  }
  for (auto& caller : callers) caller.join();
  const auto base = gate.base();
  ASSERT_TRUE(base.has_value()) << base.error();
  EXPECT_EQ(base->commit, head);
  EXPECT_EQ(base->untracked, std::set<std::string>{"loose.txt"});
}

// In a copied repository every entry's stat is stale, and telling which files differed at the
// start means hashing them, through the repository's clean filter. The first tool does not wait
// for that, and the count is of the start: a file the first command restores still counts, one
// it rewrites does not.
TEST(RunStartGate, TheFirstToolDoesNotWaitForTheCountWhichCountsTheStart) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const fs::path release = dir.path() / "release";
  fs::create_directories(repo);
  run_ok("git", {"init", "-q"}, repo);
  std::vector<std::pair<std::string, std::string>> files = {
      {"edited.txt", "e\n"}, {"reverted.txt", "r\n"}, {"later.txt", "l\n"}};
  for (int i = 0; i < 300; ++i) {
    files.push_back({"f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n"});
  }
  write_file(repo / ".gitattributes", "*.txt filter=gate\n");
  for (const auto& [name, content] : files) {
    write_file(repo / name, content);
    // An hour old, so that no entry is racily clean: git would read it through the filter.
    fs::last_write_time(repo / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  git_in(repo, {"add", "-A"});
  git_in(repo, {"commit", "-q", "-m", "start"});
  // The filter holds every hash until the test lets it go.
  git_in(repo,
         {"config", "filter.gate.clean",
          "sh -c 'while [ ! -e \"$0\" ]; do sleep 0.01; done; cat' '" + release.string() + "'"});
  // As a copy leaves them: other inodes and change times, the same sizes and modification times.
  run_ok("sh", {"-c", "for f in *.txt; do cp -p \"$f\" t.tmp && mv t.tmp \"$f\"; done"}, repo);
  write_file(repo / "edited.txt", "edited before the run\n");
  write_file(repo / "reverted.txt", "R\n");

  RunStartGate gate(repo, Git(), std::chrono::minutes(10));
  ASSERT_TRUE(gate.check_work_tree().has_value());
  gate.answer_started();
  auto first_tool = std::async(std::launch::async, [&gate] { return gate.before_tool(); });
  // Only a guard against a hang: the count waits for the release, which comes after the tool.
  if (first_tool.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    write_file(release, "");
    FAIL() << "the first tool waited for the count";
  }
  EXPECT_EQ(first_tool.get(), std::nullopt);
  // The first command: one file put back as the commit has it, one rewritten at its size.
  write_file(repo / "reverted.txt", "r\n");
  write_file(repo / "later.txt", "L\n");
  write_file(release, "");
  const auto base = gate.base();
  ASSERT_TRUE(base.has_value()) << base.error();
  EXPECT_EQ(base->changed_at_start, std::optional<std::size_t>(2));
}

TEST(TakePatch, FailuresCarryTheStatusOrTheSystemError) {
  TempDir dir;
  const auto plain = dir.path() / "plain";
  fs::create_directories(plain);
  ::setenv("GIT_CEILING_DIRECTORIES", dir.path().c_str(), 1);
  auto outside = take_patch(plain);
  ::unsetenv("GIT_CEILING_DIRECTORIES");
  ASSERT_FALSE(outside.has_value());
  // The first call asks where the repository keeps its files, which git refuses outside one.
  EXPECT_TRUE(outside.error().starts_with("git rev-parse failed with status exit status: 128\n"))
      << outside.error();
  EXPECT_GT(outside.error().size(),
            std::string("git rev-parse failed with status exit status: 128\n").size());

  auto missing = take_patch(dir.path() / "no-such-dir");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "git rev-parse failed: No such file or directory (os error 2)");
}

// A git that, given `argument`, fails with status 3 and says so ("pairing broke" for the call
// that pairs new files with deleted ones, "patch broke" otherwise).
std::string failing_on(const std::string& argument) {
  return "which=patch\n"
         "for arg in \"$@\"; do [ \"$arg\" = --name-status ] && which=pairing; done\n"
         "for arg in \"$@\"; do\n"
         "  if [ \"$arg\" = '" +
         argument +
         "' ]; then echo \"$which broke\" >&2; exit 3; fi\n"
         "done\n";
}

// A failing git call fails the patch with its own status and message, naming git's command.
TEST(TakePatch, AFailingCallGivesItsOwnError) {
  struct Case {
    const char* name;
    const char* failing_argument;
    bool binary_new_file;              // a new file that is paired or left out
    std::optional<std::string> error;  // none: the run succeeds
  };
  const std::string failed = " failed with status exit status: 3\n";
  const std::vector<Case> cases = {
      {"pairing fails", "--name-status", true, "git diff" + failed + "pairing broke\n"},
      {"no pairing without such a file", "--name-status", false, std::nullopt},
      {"the patch fails", "--binary", false, "git diff" + failed + "patch broke\n"},
      {"the repository's paths", "--show-object-format", false,
       "git rev-parse" + failed + "patch broke\n"},
      {"the copy's listing", "--exclude-standard", false,
       "git ls-files" + failed + "patch broke\n"},
      {"adding new files", "-N", true, "git add" + failed + "patch broke\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path repo = dir.path() / "repo";
    make_git_repo(repo, {{"a.py", "a = 1\n"}});
    const RunBase base = record_run_base(repo);
    write_file(repo / "a.py", "a = 2\n");
    if (c.binary_new_file) write_file(repo / "out.bin", std::string("\0\1", 2));
    const WrappedGit broken(dir.path() / "bin", failing_on(c.failing_argument));
    auto patch = take_patch(repo, base, {});
    if (c.error) {
      ASSERT_FALSE(patch.has_value());
      EXPECT_EQ(patch.error(), *c.error);
    } else {
      ASSERT_TRUE(patch.has_value()) << patch.error();
      EXPECT_EQ(patch->changed_paths, std::vector<std::string>{"a.py"});
    }
  }
}

}  // namespace
}  // namespace korvane::benchmark::testing
