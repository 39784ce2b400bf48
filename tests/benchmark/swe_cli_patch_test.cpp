// The real korvane-swe binary, the loopback mock, and a model whose commands leave the tree in
// every shape a patch finds hard: moved files that are not small text, a background job still
// writing, index flags, a repository without a commit, dirty submodules, a rewritten .gitignore,
// diff attributes, new links, folders of ignored files, settings and features of git that can
// hide a file. Each printed patch, applied to a fresh clone of the start commit, must give the
// tree the run left, and the repository's git directory must be as the run left it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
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

// Appends kNotWork to the caller's own list, so a test names just the paths special to it. For
// example, {"docs/"} becomes docs/, .korvaneos/, __pycache__/ and .pytest_cache/. The result is
// the skip list for comparing two trees, and an entry in it hides a path on both sides. Keep the
// additions narrow, or a real difference goes unseen.
std::vector<std::string> not_work(std::vector<std::string> more) {
  more.insert(more.end(), kNotWork.begin(), kNotWork.end());
  return more;
}

// The same size gives the same bytes on every call, so a failure can be repeated. Since 131 is
// odd, 1024 consecutive indexes cover each remainder modulo 1024 once, and the four remainders
// below 4 give a zero byte. The 4000 bytes used for the icon therefore hold several NULs near the
// start, which is what makes git treat a file as binary.
std::string binary_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The cast keeps the low eight bits of the shifted value. Indexes 0 to 4 give 5, 136, 267, 398
  // and 529 before the shift, and so the bytes 1, 34, 66, 99 and 132. The last of these is above
  // 127 and does not begin a valid UTF-8 sequence.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 5) >> 2);
  return bytes;
}

// Fixture for the tests that run one shell command against repo_. A test builds the repository
// with fresh_repo, notes head() as the start commit, calls run_command, and then has the printed
// patch replayed on that start commit. The start has to be read before the run, because the patch
// is measured from there whatever the command does to HEAD or the index.
class SweCliPatch : public SweCli {
 protected:
  // One command, then an answer.
  CliResult run_command(const std::string& cmd) {
    // The mock answers with two scripted turns: a tool call carrying the command, then a closing
    // text that ends the run. The server is a local object, so it serves for the whole run and is
    // gone when this function returns. It must be handed to provider_for before the binary starts.
    MockProviderServer server(
        {tool_turn("call_cmd", "exec_command", {{"cmd", cmd}}), text_turn({"Done."})});
    provider_for(server);
    auto r = run_korvane_swe(task("t-1", "Work."), env(), dir_.path());
    // Several tests call this in a loop. Removing the database file keeps one round's state from
    // reaching the next, and a file that does not exist is no error here.
    fs::remove(db_);
    return r;
  }

  // Deletes the whole repository, git directory included, before building the new one. Cases in a
  // loop therefore share no index, settings or left-over files. Any path or commit id read before
  // this call is stale afterwards.
  void fresh_repo(std::vector<std::pair<std::string, std::string>> files) {
    fs::remove_all(repo_);
    make_git_repo(repo_, files);
  }

  // rev-parse prints the 40 hex digits of a SHA-1 id and a line feed, and the cut at 40 drops the
  // line feed. The value can then be passed on as an argument as it is.
  std::string head() const {
    return run_ok("git", {"rev-parse", "HEAD"}, repo_).out.bytes.substr(0, 40);
  }

  // The identity goes in as -c options, so a commit works on a machine without a configured user
  // and writes nothing to the repository's settings. They are inserted at the front because git
  // takes -c only before the subcommand. A caller may begin with further -c options of its own,
  // which then still stand before the subcommand.
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "user.name=T", "-c", "user.email=t@example.invalid"});
    run_ok("git", std::move(args), repo_);
  }
};

// Moves of a binary, a Latin-1 and a 2 MiB file, and an unstaged icon, are moves, not deletions.
TEST_F(SweCliPatch, MovedFilesKeepTheirContent) {
  // One line is 35 bytes, so the loop ends after 59,919 lines, at 2,097,165 bytes. That is just
  // past 2 MiB, which is 2,097,152.
  std::string big;
  while (big.size() < (std::size_t{2} << 20)) big += "a line of a two-megabyte text file\n";
  struct Case {
    std::string name;
    std::string cmd;
  };
  // The first case moves all three files on disk and leaves the index alone. The second does the
  // reverse: it empties the index while each file stays where it was. There the tree equals the
  // start commit, so a patch that trusted the index would wrongly delete everything.
  const std::vector<Case> cases = {
      {"moves",
       "mkdir assets && mv logo.png assets/ && mv legacy.txt renamed.txt && "
       "mv big.txt big2.txt"},
      {"unstaged", "git rm -r -q --cached ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte E9 is a Latin-1 letter and no valid UTF-8 when a line feed follows it. The three
    // files thus stand for binary, badly encoded and large content, and all are rebuilt for each
    // case because the case before has moved or unstaged them.
    fresh_repo({{"logo.png", binary_bytes(4000)}, {"legacy.txt", "caf\xe9\n"}, {"big.txt", big}});
    const std::string start = head();
    auto r = run_command(c.cmd);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A move within the repository is carried by the patch, so nothing may be reported as left
    // out. Lines of the language servers are taken off first, since they say nothing about the
    // patch.
    EXPECT_EQ(after_lsp_lines(r.err), "");
    expect_patch_gives_tree(dir_.path(), repo_, start, printed_patch(r.out), kNotWork);
  }
}

// A background job that keeps making and removing files ends before the patch is taken: every
// run prints a patch of the tree as the job left it.
TEST_F(SweCliPatch, AChurningBackgroundJobNeverFailsTheRun) {
  // Where the job stands when the patch is taken depends on timing. One round could pass by luck,
  // so the whole run is repeated ten times, each time with a new repository.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    fresh_repo({{"a.txt", "a\n"}});
    const std::string start = head();
    // The loop writes churn_0.txt, then churn_1.txt, and so on, deleting the one before each time,
    // so one or two such files exist at nearly any moment. In the first round rm -f is given
    // churn_-1.txt, which does not exist, and ignores that. With the output sent to /dev/null and
    // the job in the background, the command itself returns at once while the loop runs on.
    auto r = run_command(
        "nohup sh -c 'i=0; while :; do echo $i > churn_$i.txt; rm -f churn_$((i-1)).txt; "
        "i=$((i+1)); done' > /dev/null 2>&1 &");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The comparison reads the work tree after the binary has exited. A job still alive by then
    // would change the tree between the patch and this reading, and the two could not agree.
    expect_patch_gives_tree(dir_.path(), repo_, start, printed_patch(r.out), kNotWork);
  }
}

// Edits after an add under core.ignoreStat count; a sparse checkout's absent files are no
// deletions.
TEST_F(SweCliPatch, IndexFlagsNeitherHideEditsNorInventDeletions) {
  fresh_repo({{"f.txt", "return 1\n"}, {"docs/guide.txt", "g\n"}});
  // With this setting git marks the entries it updates as assumed unchanged and later skips
  // looking at their files. It has to be set before read-tree and before the run's git add,
  // because those are the commands that would set the mark.
  git({"config", "core.ignoreStat", "true"});
  git({"config", "core.sparseCheckout", "true"});
  // The first pattern takes everything at the top, and the second takes docs/ out again. The file
  // has no effect until read-tree below applies it, which flags docs/guide.txt in the index and
  // removes it from disk.
  write_file(repo_ / ".git" / "info" / "sparse-checkout", "/*\n!/docs/\n");
  git({"read-tree", "-mu", "HEAD"});
  // Makes sure that the sparse checkout took effect. With the file still on disk, the check below
  // that no deletion is invented would pass without testing anything.
  ASSERT_FALSE(fs::exists(repo_ / "docs" / "guide.txt"));
  const std::string start = head();
  // The file has three states: 1 in the commit, 2 in the index and 3 on disk. Only a comparison
  // that really reads the disk finds the last one, since the index entry is marked as unchanged
  // after the add.
  auto r =
      run_command("printf 'return 2\\n' > f.txt && git add f.txt && printf 'return 3\\n' > f.txt");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string patch = printed_patch(r.out);
  EXPECT_NE(patch.find("+return 3\n"), std::string::npos) << patch;
  EXPECT_EQ(patch.find("docs/guide.txt"), std::string::npos) << patch;
  // docs/ is skipped because the two sides differ there by design: the replayed clone holds
  // docs/guide.txt, and the sparse work tree does not. The check on the patch text above covers
  // that folder instead.
  expect_patch_gives_tree(dir_.path(), repo_, start, patch, not_work({"docs/"}));
}

// A repository without a commit: what the run staged is in the patch.
TEST_F(SweCliPatch, WithoutACommitStagedFilesCount) {
  // The usual repository begins with a commit, so it is thrown away and replaced by a bare git
  // init. HEAD then names a branch that does not exist yet, and asking for HEAD as a commit fails.
  fs::remove_all(repo_);
  fs::create_directories(repo_);
  run_ok("git", {"init", "-q"}, repo_);
  // One file is staged and the other stays untracked, so both ways in which a first file can exist
  // are covered.
  auto r =
      run_command("printf 's\\n' > staged.txt && git add staged.txt && printf 'm\\n' > made.txt");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string patch = printed_patch(r.out);
  EXPECT_NE(patch.find("+s\n"), std::string::npos) << patch;
  // There is no start commit to give, hence nullopt. The patch has to build the whole tree from
  // nothing, staged.txt and made.txt alike.
  expect_patch_gives_tree(dir_.path(), repo_, std::nullopt, patch, kNotWork);
}

// Edits inside a submodule cannot travel in the patch; the run says which submodule holds them.
TEST_F(SweCliPatch, ASubmoduleWithUncommittedChangesIsNamed) {
  // The library is a repository of its own beside repo_, not inside it, so that it can be added as
  // a submodule from a local path.
  make_git_repo(dir_.path() / "lib", {{"lib.txt", "v = 1\n"}});
  fresh_repo({{"a.txt", "a\n"}});
  // Newer versions of git refuse to clone a submodule from a local path unless the file protocol
  // is allowed. The option is given for this one command and does not stay in the repository's
  // settings.
  git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", (dir_.path() / "lib").string(),
       "lib"});
  // submodule add has already staged .gitmodules and the link entry, so a plain commit records
  // both. It has to come before head(), or the submodule itself would count as work of the run.
  git({"commit", "-q", "-m", "lib"});
  const std::string start = head();
  auto r = run_command("echo 'v = 2' > lib/lib.txt && echo b > a.txt");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole remaining standard error is compared, not searched. This shows that the submodule is
  // named once and that the ordinary edit of a.txt draws no message.
  EXPECT_EQ(after_lsp_lines(r.err),
            "not in the patch (uncommitted changes inside a submodule): lib\n");
  // lib is skipped because its edit cannot be carried, while the edit of a.txt must still arrive.
  // A warning about one path may not cost the rest of the patch.
  expect_patch_gives_tree(dir_.path(), repo_, start, printed_patch(r.out), not_work({"lib"}));
}

// Files ignored at the start stay out when the run rewrites .gitignore and stages everything.
TEST_F(SweCliPatch, FilesIgnoredAtTheStartStayOut) {
  fresh_repo({{".gitignore", ".env\nbuild/\n"}, {"a.txt", "a\n"}});
  // Written after the commit, so both files are on disk, untracked and ignored when the run
  // begins. Written earlier they would still be left out of the commit, but here the order makes
  // the state at the start plain.
  write_file(repo_ / ".env", "API_KEY=secret\n");
  write_file(repo_ / "build" / "out.txt", "built\n");
  const std::string start = head();
  // Once the run has replaced .gitignore, nothing ignores .env or build/ any more, and git add -A
  // stages them. Neither the index nor the rules at the end tell that they were there before. Only
  // what was known at the start can keep them out.
  auto r = run_command("printf '__pycache__/\\n' > .gitignore && echo b > a.txt && git add -A");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string patch = printed_patch(r.out);
  // The search is for the content, not the file name, so it also catches the line if it came in
  // under another path.
  EXPECT_EQ(patch.find("secret"), std::string::npos) << patch;
  EXPECT_EQ(patch.find("build/out.txt"), std::string::npos) << patch;
  expect_patch_gives_tree(dir_.path(), repo_, start, patch, not_work({".env", "build/"}));
}

// Whatever diff attribute the repository gives a file, a change that is not UTF-8 comes back
// exact.
TEST_F(SweCliPatch, ANonUtf8EditUnderADiffAttributeComesBackExact) {
  // Both attributes make git print a text diff for the file instead of a binary one. The raw byte
  // E9 then stands in the middle of the diff text, where any step that decodes it as UTF-8 would
  // damage it. The second form also picks git's Python rules for hunk headers.
  for (const std::string attribute : {"*.txt diff\n", "*.txt diff=python\n"}) {
    SCOPED_TRACE(attribute);
    fresh_repo({{".gitattributes", attribute}, {"l.txt", "caf\xe9\n"}});
    const std::string start = head();
    // The shell's printf turns the octal escape 351 into the byte E9. Written this way, the
    // command that travels through the model's JSON stays plain ASCII, and the bad byte first
    // appears in the file.
    auto r = run_command("printf 'caf\\351 au lait\\n' > l.txt");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string patch = printed_patch(r.out);
    // These three bytes are U+FFFD, the replacement character that a lossy decoder writes for a
    // byte it cannot read. Finding it means the original byte is lost, even if the patch would
    // still apply.
    EXPECT_EQ(patch.find("\xef\xbf\xbd"), std::string::npos) << patch;
    expect_patch_gives_tree(dir_.path(), repo_, start, patch, kNotWork);
  }
}

// A link the run makes is in the patch as a link.
TEST_F(SweCliPatch, ANewSymlinkIsInThePatch) {
  fresh_repo({{"a.txt", "a\n"}});
  const std::string start = head();
  // The first link points to a file in the repository and the second to a path that does not
  // exist. Code that followed links would copy the content of a.txt in the first case and fail to
  // open anything in the second.
  auto r = run_command("ln -s a.txt link.txt && ln -s /nowhere/at/all dangling");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(after_lsp_lines(r.err), "");
  expect_patch_gives_tree(dir_.path(), repo_, start, printed_patch(r.out), kNotWork);
}

// A repository in a container's lower layer: a move copies the file up, which keeps its inode
// but gives it a new birth time, so only its content can name it.
TEST_F(SweCliPatch, MovesInAContainersOverlayAreNamed) {
  // The repository is created in the lower folder before the mount and used through the merged one
  // afterwards. Its files therefore still lie in the read-only layer when the run first touches
  // them.
  const fs::path lower = dir_.path() / "lower";
  const fs::path merged = dir_.path() / "merged";
  make_git_repo(lower / "repo", {{".gitignore", "local_settings.py\nbuild/\n"},
                                 {"settings.py", "DEBUG = False\nLEVEL = 1\nNAME = 'x'\n"},
                                 {"models.py", "class A:\n    a = 1\n\n\nclass B:\n    b = 2\n"},
                                 {"keep.py", "k = 1\n"}});
  for (const char* folder : {"upper", "work", "merged"})
    fs::create_directories(dir_.path() / folder);
  // An overlay needs its work folder on the same file system as its upper one. Both are made under
  // dir_, as is the folder where the result is mounted.
  const std::string options = "lowerdir=" + lower.string() +
                              ",upperdir=" + (dir_.path() / "upper").string() +
                              ",workdir=" + (dir_.path() / "work").string();
  auto mounted = process::run(process::Command{
      "mount", {"-t", "overlay", "overlay", "-o", options, merged.string()}, dir_.path()});
  // Two failures are told apart: an empty result means that the mount program could not be run,
  // and a non-zero exit means that it refused, as it does without the needed privileges. Either
  // way the test is skipped and not failed, because it says nothing about the patch.
  if (!mounted || mounted->status.code != 0) {
    GTEST_SKIP() << "no overlay mount here: " << (mounted ? mounted->err.bytes : "mount failed");
  }
  // Unmounts on every way out of the test, including an ASSERT that returns early. It is declared
  // after the skip above, so it runs only when there is a mount. The lazy -l detaches the mount
  // even while something still uses it, and the command runs from / so that it does not itself
  // hold the mount busy.
  struct Unmount {
    fs::path at;
    ~Unmount() { process::run(process::Command{"umount", {"-l", at.string()}, "/"}); }
  } unmount{merged};
  // From here on head() and the task text refer to the merged view, since both go through repo_.
  // Using the lower path would avoid the overlay altogether.
  repo_ = merged / "repo";
  const std::string start = head();
  // settings.py is moved unchanged, while models.py gains a line after its move, so one is
  // recognised by equal content and the other by likeness. The closing ": pytest" runs nothing, as
  // the colon is the shell's no-op. It is there for the gate that wants to see a verification, as
  // in run_rows below.
  auto r = run_command(
      "mv settings.py local_settings.py && mkdir build && mv models.py build/models.py && "
      "echo '    c = 3' >> build/models.py && : pytest");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each message is searched for by itself, so neither their order nor other lines on standard
  // error matter here.
  EXPECT_NE(r.err.find("not in the patch (a tracked file moved to a path git ignores): "
                       "local_settings.py\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("not in the patch (a tracked file moved to a path git ignores): "
                       "build/models.py\n"),
            std::string::npos)
      << r.err;
  expect_patch_gives_tree(dir_.path(), repo_, start, printed_patch(r.out),
                          not_work({"local_settings.py", "build/"}));
}

// One way a file can hide from the patch, as a run shows it. A row works in a folder of its own,
// so that rows share a repository and a run; rows whose repository must differ (its path, a
// sparse checkout) name one of their own.
struct HiddenFileRow {
  // Every field has a default, so a row sets only what it needs. Designated initialisers must
  // follow the order of declaration: a field moved here breaks the rows that name it.
  std::string name = {};
  std::string dir = {};  // the row's folder; every path below is relative to the repository
  std::vector<std::pair<std::string, std::string>> files = {};  // committed at the start
  // Runs right after the row's own files are written, while the files of later rows do not exist
  // yet and nothing has been committed for the start. It may stage or even commit by itself.
  // Whatever it leaves on disk and unignored is taken up by the common git add -A.
  std::function<void(const fs::path& repo)> before_commit = {};
  std::function<void(const fs::path& repo)> after_commit = {};  // settings, flags, files left out
  // The run's tool calls: a command, {path, content} for write_file, or {path, old, new} for
  // read_file and then patch_file.
  std::vector<std::vector<std::string>> calls = {};
  // In the tree, not in the patch: skipped when the trees are compared.
  std::vector<std::string> not_carried = {};
  // Content the patch gives by the repository's own rules, where it differs from the tree's.
  std::map<std::string, std::string> patched = {};
  // The lines of standard error naming this row's files.
  std::vector<std::string> named = {};
  // For a run that must fail: its one line on standard error.
  std::optional<std::string> error = {};
  // Rows with the same value share one repository, one start commit, one environment and one run
  // of the binary. Settings made by one row hold for all of its neighbours, so a row whose
  // settings would disturb others needs a name of its own.
  std::string repository = "repo";
  // Called after the patch has been replayed, so both the repository and the replayed copy under
  // dir_ can be inspected.
  std::function<void(const fs::path& repo)> check = {};  // more to check after the run
  // In the binary's environment, over the fixture's (HOME among them); rows that share a
  // repository share a run, and so these.
  std::map<std::string, std::string> env = {};
};

// The modification time of every file below `root`, in nanoseconds.
std::map<std::string, long long> times_of(const fs::path& root) {
  std::map<std::string, long long> times;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // is_regular_file follows a link to its target, so links have to be excluded separately.
    // Folders are left out as well; the map holds the times of plain files only.
    if (!it->is_regular_file() || it->is_symlink()) continue;
    struct stat info {};
    // A file that vanishes between the listing and this call gets no entry. If it was present in
    // the other tree, the two maps then differ and the comparison reports it.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    // Keys are relative to root, so a copy and its original have equal keys. Seconds and
    // nanoseconds become one number: 2 s and 5 ns give 2,000,000,005. Whole seconds alone would
    // miss a file touched again within the same second.
    times[it->path().lexically_relative(root).generic_string()] =
        info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
  }
  return times;
}

// Does what the git method of SweCliPatch does, for a repository given by path. The rows need it
// because their hooks are plain functions that receive nothing but the repository.
void git_at(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=T", "-c", "user.email=t@example.invalid"});
  run_ok("git", std::move(args), repo);
}

// Without a scope option git config writes to the repository's own config file. That file lies in
// the git directory which run_rows compares, so such settings belong in the setup, before that
// directory is copied.
void set_config(const fs::path& repo, const std::string& key, const std::string& value) {
  run_ok("git", {"config", key, value}, repo);
}

// A cone-mode sparse checkout of `cone` whose index keeps the folders outside it collapsed.
void sparse_index(const fs::path& repo, const std::string& cone) {
  // init switches on cone mode and the collapsed index, and set then chooses the cone. Only after
  // set are there folders outside the cone that the index can collapse.
  run_ok("git", {"sparse-checkout", "init", "--cone", "--sparse-index"}, repo);
  run_ok("git", {"sparse-checkout", "set", cone}, repo);
  // With --sparse, ls-files prints a collapsed folder as a single line ending in a slash, such as
  // s1/out/. The check therefore expects the excluded folder to be called out. A failed ASSERT
  // leaves only this helper; the caller carries on.
  ASSERT_NE(run_ok("git", {"ls-files", "--sparse"}, repo).out.bytes.find("/out/\n"),
            std::string::npos);
}

// The file's number stands in each line, so two files made with different numbers have no line in
// common. When four such files are moved at once, each new name can be traced to just one old
// name. Each line also holds the byte E9, so none of the text is valid UTF-8.
std::string latin1_lines(int file) {
  std::string text;
  for (int line = 1; line <= 30; ++line) {
    text += "line " + std::to_string(line) + " of file " + std::to_string(file) + " caf\xe9\n";
  }
  return text;
}

// `count` lines "{stem}_{i} = {i}".
std::string numbered_lines(const std::string& stem, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    // Counting starts at 1 and a longer text begins with the shorter one: 11 lines of DB_OPTION
    // are the first 11 of its 12. Rows use this to write a copy that differs in its last line
    // alone, by asking for one line fewer and adding their own.
    text += stem + "_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  }
  return text;
}

// The MIT license as a project holds it, with its author.
std::string mit_license(const std::string& author) {
  // Just the author's name varies. Two licences by different authors are thus almost the same
  // text, yet neither is a copy of the other, which is what the row about a deleted licence needs.
  return "MIT License\n\nCopyright (c) 2019 " + author +
         "\n\nPermission is hereby granted, free of charge, to any person obtaining a copy\n"
         "of this software and associated documentation files (the \"Software\"), to deal\n"
         "in the Software without restriction, including without limitation the rights\n"
         "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
         "copies of the Software, and to permit persons to whom the Software is\n"
         "furnished to do so, subject to the following conditions:\n\n"
         "The above copyright notice and this permission notice shall be included in all\n"
         "copies or substantial portions of the Software.\n";
}

// A 20-line licence header as `project`'s files begin with it.
std::string licence_header(const std::string& project) {
  std::string text;
  for (int i = 1; i <= 20; ++i) {
    // The project's name is in each line, so the headers of two rows in one repository share no
    // line. Without that, a file removed in one row could be matched with a file from another.
    text += "# " + project + " is licensed under its authors' terms, header line " +
            std::to_string(i) + "\n";
  }
  return text;
}

// Runs a group of rows against one repository. The steps are: write the files, commit, apply
// settings, script the tool calls, run the binary once, then compare the git directory, the
// messages and the replayed tree. The order carries meaning, because the start commit is read
// after the last setup step and the git directory is copied by the last scripted command.
class SweCliHiddenFiles : public SweCli {
 protected:
  // The rows of one repository: set up, run with all their calls, and each row checked on its
  // own folder. The repository's git directory must be as the run's last command left it.
  void run_rows(const std::vector<const HiddenFileRow*>& rows) {
    // All rows passed in must name the same repository, and there must be at least one, because
    // the first row stands for the group here and in the checks for an expected error.
    const fs::path repo = dir_.path() / rows.front()->repository;
    const fs::path before = dir_.path() / "git-dir-before";
    fs::remove_all(repo);
    // A copy left by the group before would do harm twice. cp -a into an existing folder puts .git
    // inside it instead of making the folder, and the later check that the copy exists would pass
    // even if the run had stopped early.
    fs::remove_all(before);
    fs::create_directories(repo);
    run_ok("git", {"init", "-q"}, repo);
    // Some git commands start a clean-up by themselves, which repacks and deletes objects.
    // Switched off, it cannot change the git directory between the copy and the comparison.
    set_config(repo, "gc.auto", "0");
    // The files and hooks of all rows come first and are committed together below. A hook that
    // commits by itself therefore sees the files of the rows before it, still unstaged.
    for (const auto* row : rows) {
      for (const auto& [path, content] : row->files) write_file(repo / path, content);
      if (row->before_commit) row->before_commit(repo);
    }
    // add -A respects the ignore rules the rows have just written. A tracked file that such a rule
    // matches must already have been added by force in before_commit, or it would be missing from
    // the start commit.
    git_at(repo, {"add", "-A"});
    git_at(repo, {"commit", "-q", "-m", "start"});
    // Packed, as a clone is: git reads a loose object anew for every file that refers to it.
    run_ok("git", {"repack", "-adq"}, repo);
    // Comes after the commit and the repack, so files written here are untracked or ignored at the
    // start, index flags apply to committed entries, and new objects stay loose.
    for (const auto* row : rows) {
      if (row->after_commit) row->after_commit(repo);
    }
    // Read after the hooks, since a hook may add a commit of its own. The run starts from that
    // commit, and the patch is measured from it.
    const std::string start = run_ok("git", {"rev-parse", "HEAD"}, repo).out.bytes.substr(0, 40);

    std::vector<MockResponse> turns;
    for (const auto* row : rows) {
      for (const auto& call : row->calls) {
        // The number of turns so far makes each id unique. A read and patch pair uses two turns,
        // so after call_0 and call_0_patch the next call is call_2.
        const std::string id = "call_" + std::to_string(turns.size());
        // The number of strings selects the tool: one is a shell command, two are a file and its
        // new content, and three are a file with old and new text. Any list that is not of length
        // one or two is read as the third kind, so it needs all three entries.
        if (call.size() == 1) {
          turns.push_back(tool_turn(id, "exec_command", {{"cmd", call[0]}}));
        } else if (call.size() == 2) {
          turns.push_back(tool_turn(id, "write_file", {{"path", call[0]}, {"content", call[1]}}));
        } else {
          turns.push_back(tool_turn(id, "read_file", {{"path", call[0]}}));
          turns.push_back(
              tool_turn(id + "_patch", "patch_file",
                        {{"path", call[0]}, {"old_string", call[1]}, {"new_string", call[2]}}));
        }
      }
    }
    // The rows' folders hold nothing to test; the gate wants a verification all the same. The
    // git directory as the run left it is what the patch step must not change.
    turns.push_back(tool_turn("call_last", "exec_command",
                              {{"cmd", ": pytest && cp -a .git '" + before.string() + "'"}}));
    turns.push_back(text_turn({"Done."}));
    // The turns are moved into the server, so the vector may not be used after this line. All
    // scripting has to be finished by now.
    MockProviderServer server(std::move(turns));
    provider_for(server);
    // The task is built here and not by the fixture's helper, because the repository's name varies
    // by group. Writing it through Json escapes special characters, so the name holding a line
    // feed arrives as valid JSON.
    const std::string task_text =
        Json{{"instance_id", "hidden-1"}, {"repo_path", repo.string()}, {"prompt", "Work."}}.dump();
    // A run that must fail runs no command: the git directory as set up is the one to keep.
    if (rows.front()->error) run_ok("cp", {"-a", ".git", before.string()}, repo);
    auto environment = env();
    for (const auto* row : rows) {
      // The variables of all rows in the group are merged over the fixture's. If two rows set the
      // same name, the later row's value is the one used for both.
      for (const auto& [name, value] : row->env) environment[name] = value;
    }
    auto r = run_korvane_swe(task_text, environment, dir_.path());
    // The next group uses the same fixture, so the database goes before its run begins.
    fs::remove(db_);

    std::string names;
    for (const auto* row : rows) names += row->name + "; ";
    // One run covers many rows, so a failure of the run as a whole cannot be put down to a single
    // one. The trace lists all names in the group.
    SCOPED_TRACE(names);
    // The copy is made by the last scripted command, so its absence means the run stopped before
    // reaching it. The comparisons below would then have nothing to compare with. The ASSERT
    // leaves this function alone, and the test goes on with its next repository.
    ASSERT_TRUE(fs::exists(before)) << "the run ended before its last command: " << r.err;
    // The skip lists are empty on purpose: the index, refs, objects and settings all count. The
    // run's own commands may change them, and the copy was taken after those, so a difference here
    // arose in the step that makes the patch.
    EXPECT_EQ(tree_differences(tree_of(before, {}), tree_of(repo / ".git", {})),
              (std::vector<std::pair<std::string, std::string>>{}))
        << "the patch step changed the repository's git directory";
    // git freshens what it reads by its file time; the time says when the repository's objects
    // and shared index may expire.
    EXPECT_EQ(times_of(before), times_of(repo / ".git"))
        << "the patch step changed file times in the repository's git directory";
    // Only the first row is asked, so a row that expects an error must have a repository to
    // itself.
    if (rows.front()->error) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, *rows.front()->error + "\n");
      // The error has to come before any request to the model. A wrong repository path is thus
      // refused without a turn being spent.
      EXPECT_EQ(server.request_count(), 0u);
      return;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string patch = printed_patch(r.out);
    // The program's own files, which the trees' comparison skips, never enter.
    EXPECT_EQ(patch.find("diff --git a/.korvaneos/"), std::string::npos) << patch.substr(0, 4000);

    std::set<std::string> lines;
    // Cuts standard error into lines without their line feeds. For "a", "lsp[x" and "b" on three
    // lines, the starts are 0, 2 and 8. The second is dropped by its first four characters, and
    // the set keeps "a" and "b".
    for (std::size_t at = 0, end; at < r.err.size(); at = end + 1) {
      end = r.err.find('\n', at);
      // The last line may lack a line feed. Its end is then the end of the text, and the step to
      // end + 1 stops the loop.
      if (end == std::string::npos) end = r.err.size();
      if (r.err.compare(at, 4, "lsp[") != 0) lines.insert(r.err.substr(at, end - at));
    }
    std::vector<std::string> skip = not_work({});
    for (const auto* row : rows) {
      for (const auto& line : row->named) {
        // Erasing does two jobs. A result of 0 shows that an expected message is missing, and what
        // remains in the set after all rows is a message that no row expected, which the check
        // after the loop reports.
        EXPECT_EQ(lines.erase(line), 1u) << row->name << ": not named: " << line;
      }
      skip.insert(skip.end(), row->not_carried.begin(), row->not_carried.end());
    }
    EXPECT_EQ(lines, std::set<std::string>{}) << "named for no row";

    // An empty string means that the patch applied. Without an applied patch the copy under replay
    // is no result, so the function ends here instead of reporting a difference for each file.
    ASSERT_EQ(replay_patch(dir_.path(), repo, start, patch), "") << patch.substr(0, 4000);
    // Read from disk after the run: the tree the agent left, without the paths that cannot be
    // carried. The same skip list is used for the replayed side below, so a path listed there
    // counts on neither.
    auto want = tree_of(repo, skip);
    for (const auto* row : rows) {
      // Replaces the bytes alone and leaves the rest of the entry, so other properties of the file
      // are still compared with the tree's own.
      for (const auto& [path, content] : row->patched) want[path].bytes = content;
    }
    const auto differences = tree_differences(want, tree_of(dir_.path() / "replay", skip));
    for (const auto* row : rows) {
      std::vector<std::string> own;
      for (const auto& [path, line] : differences) {
        // The slash after the folder matters: without it, differences in r10/ and r11/ would also
        // be charged to a row whose folder is r1.
        if (path.starts_with(row->dir + "/")) own.push_back(line);
      }
      EXPECT_EQ(own, std::vector<std::string>{}) << row->name;
      // Comes last, after the tree comparison of this row. The checks before it are EXPECTs, so it
      // runs even when the trees differ.
      if (row->check) row->check(repo);
    }
  }
};

// Folders of ignored files, tracked files that ignore rules match or that moved where one does,
// settings a clone carries (split index, case-insensitive names, no symbolic links, rename
// limits, an order file, an end-of-line rule only the repository's own git directory enables),
// sparse checkouts, skip-worktree and assume-unchanged entries, replace refs, submodule commits,
// names git refuses, links whose target is not UTF-8 and ten thousand files that are not, git's
// variables that name another repository, reshape a diff or a pathspec or switch on its tests,
// FIFOs and sockets where files were, beside them or alone in new folders, tracked files where
// the program keeps its own: the patch gives the tree, names what it cannot carry, and writes
// nothing into the repository's git directory.
TEST_F(SweCliHiddenFiles, NoFolderSettingOrFeatureHidesWorkOrChangesTheGitDirectory) {
  // Names as long as a real project's.
  const std::string stem = "r6/a_module_with_a_long_name/file_with_a_long_name_";
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 10000; ++i) {
    // One content for all: one object to store, ten thousand files to diff.
    many.push_back({stem + std::to_string(i) + ".txt", "caf\xe9\n"});
  }
  // Lies beside the repositories and is turned into one by the submodule row's hook. That hook
  // receives a copy of the path.
  const fs::path lib = dir_.path() / "lib";
  // Where git's variables point the rows that name them.
  make_git_repo(dir_.path() / "other", {{"o.txt", "o\n"}});
  // 4,070 bytes below the row's folder: its absolute path is longer than one system call takes.
  std::string long_folder = "deep";
  while (long_folder.size() < 4060) long_folder += "/a_folder_with_a_name_as_long_as_forty_b";
  std::vector<std::pair<std::string, std::string>> v11_files = {{"v11/.gitignore", "build/\n"}};
  // Fifty small files with one line each, all different. The row deletes them together while
  // making three hundred new ignored files, none of which is a copy of any of them.
  for (int i = 0; i < 50; ++i) {
    v11_files.push_back(
        {"v11/legacy/m" + std::to_string(i) + ".py", "LEGACY_" + std::to_string(i) + " = True\n"});
  }
  // Files that share their project's licence header and differ in three lines.
  auto header_file = [](const std::string& project, const std::string& stem) {
    // 20 header lines and three own lines make 23. Two files of one project thus agree in 20 of 23
    // lines although neither comes from the other, so overall likeness is no proof of a move. The
    // three own lines are what tells them apart.
    return licence_header(project) + numbered_lines(stem, 3);
  };
  std::vector<std::pair<std::string, std::string>> h4_files = {
      {"h4/.gitignore", "gen/\n"}, {"h4/tmpl/header.txt", licence_header("h4")}};
  // Makes m0.py to m19.py. The row removes m0 to m15, so four files that carry the same header
  // stay tracked.
  for (int i = 0; i < 20; ++i) {
    h4_files.push_back(
        {"h4/pkg/m" + std::to_string(i) + ".py", header_file("h4", "M" + std::to_string(i))});
  }
  std::string deep_fifo = "n1/ch/";
  // Has to build the same path as the row's shell loop, which starts at ch and appends /d 200
  // times. The text is used in the expected message, so changing one count without the other makes
  // the row fail.
  for (int i = 0; i < 200; ++i) deep_fifo += "d/";
  deep_fifo += "p.fifo";
  // Rows run in this order within their repository, and so do their hooks. Within one repository
  // each row needs a folder of its own, because differences and messages are sorted out by path.
  const std::vector<HiddenFileRow> rows = {
      {.name = "new files in folders that held only ignored files",
       .dir = "r1",
       .files = {{"r1/.gitignore", "*.pyc\n*.log\n"}},
       .after_commit =
           [](const fs::path& repo) {
             // Both folders exist at the start and hold nothing but ignored files. A record made
             // then that notes the whole folder as ignored, and not the single files, would also
             // hide the new sources the run puts beside them.
             write_file(repo / "r1/pkg/__pycache__/m.cpython-311.pyc", "\xa7\r\r\n");
             write_file(repo / "r1/logs/app.log", "started\n");
           },
       .calls = {{"r1/pkg/__init__.py", "VERSION = 1\n"},
                 {"printf 'def f():\\n    return 1\\n' > r1/pkg/core.py && "
                  "printf '# Logs\\n' > r1/logs/README.md && "
                  "printf 'S = 1\\n' > r1/pkg/staged.py && git add r1/pkg/staged.py"}},
       .not_carried = {"r1/pkg/__pycache__", "r1/logs/app.log"}},
      {.name = "a split index that expires its shared files at once",
       .dir = "r2",
       .files = {{"r2/a.txt", "a\n"}},
       .after_commit =
           [](const fs::path& repo) {
             set_config(repo, "core.splitIndex", "true");
             // Old shared index files may be deleted as soon as a new one is written. A command
             // that writes an index into this git directory could thus remove the file the
             // repository's own index still depends on.
             set_config(repo, "splitIndex.sharedIndexExpire", "now");
             // The settings alone do not convert the existing index. This call writes the split
             // form, so the run starts with a shared index file in place.
             run_ok("git", {"update-index", "--split-index"}, repo);
           },
       .calls = {{"echo b > r2/a.txt && echo n > r2/new.txt"}},
       // The repository still reads its own index.
       .check =
           [](const fs::path& repo) {
             // Reading a split index fails if its shared part is gone, so a successful listing
             // shows that the part is still there.
             run_ok("git", {"ls-files", "r2"}, repo);
           }},
      {.name = "tracked files that ignore rules match, unstaged and staged again",
       .dir = "r3",
       .files = {{"r3/.gitignore", "*.log\nbuild/\n"},
                 {"r3/sample.log", "s\n"},
                 {"r3/build/config.json", "{}\n"}},
       .before_commit =
           [](const fs::path& repo) {
             // Force is needed because the row's own .gitignore matches both files. In the run,
             // git rm --cached drops them from the index and git add -A then passes over them as
             // ignored. They remain on disk all the same, so the patch may not delete them.
             git_at(repo, {"add", "-f", "r3/sample.log", "r3/build/config.json"});
           },
       .calls = {{"echo more >> r3/sample.log && git rm -r -q --cached r3 && git add -A r3"}}},
      {.name = "a case-only rename in a clone that ignores case",
       .dir = "r4",
       .files = {{"r4/README.md", "read me\n"}},
       .after_commit = [](const fs::path& repo) { set_config(repo, "core.ignoreCase", "true"); },
       .calls = {{"mv r4/README.md r4/Readme.md"}}},
      {.name = "a new file outside the sparse-checkout cone",
       .dir = "out",
       .files = {{"in/i.txt", "i\n"}, {"out/o.txt", "o\n"}},
       .after_commit =
           [](const fs::path& repo) {
             // Takes out/o.txt off the disk while it stays in the index. The cone applies to the
             // whole repository, which is why this row does not share the common one.
             run_ok("git", {"sparse-checkout", "set", "--cone", "in"}, repo);
           },
       .calls = {{"mkdir -p out && echo n > out/new.txt"}},
       .not_carried = {"out/o.txt"},
       .repository = "sparse"},
      {.name = "new files inside and outside the cone of a sparse index",
       .dir = "s1",
       .files = {{"s1/in/i.txt", "i\n"}, {"s1/out/o.txt", "o\n"}},
       .after_commit = [](const fs::path& repo) { sparse_index(repo, "s1/in"); },
       .calls = {{"echo x >> s1/in/i.txt && echo n > s1/in/n.txt && mkdir -p s1/out/deep && "
                  "echo p > s1/out/deep/p.txt"}},
       .not_carried = {"s1/out/o.txt"},
       .repository = "sparse-index"},
      {.name = "new files inside and outside the cone of a sparse index with assumed entries",
       .dir = "s2",
       .files = {{"s2/in/i.txt", "i\n"}, {"s2/in/a.txt", "a\n"}, {"s2/out/o.txt", "o\n"}},
       .after_commit =
           [](const fs::path& repo) {
             // The index is collapsed first and the flag set afterwards, on a file inside the
             // cone. The run then edits that file, so the patch has to see past an assumed entry
             // and a collapsed folder in the same index.
             sparse_index(repo, "s2/in");
             run_ok("git", {"update-index", "--assume-unchanged", "s2/in/a.txt"}, repo);
           },
       .calls = {{"echo x >> s2/in/i.txt && echo y >> s2/in/a.txt && mkdir -p s2/out/deep && "
                  "echo p > s2/out/deep/p.txt"}},
       .not_carried = {"s2/out/o.txt"},
       .repository = "sparse-index-assumed"},
      {.name = "ten thousand changed files that are not UTF-8",
       .dir = "r6",
       .files = many,
       .calls = {{"for f in r6/*/*.txt; do printf 'caf\\351\\n' >> \"$f\"; done"}},
       // Apart from the settings of the other rows, which cost every file a look at its blob.
       .repository = "many"},
      {.name = "links whose target is not UTF-8",
       .dir = "r7",
       .files = {{"r7/a.txt", "a\n"}},
       .before_commit =
           [](const fs::path& repo) { fs::create_symlink("a.txt", repo / "r7/tracked-link"); },
       .calls = {{"ln -s \"$(printf 'caf\\351')\" r7/new-link && "
                  "ln -sfn \"$(printf 'x\\351')\" r7/tracked-link && echo b > r7/a.txt"}},
       .not_carried = {"r7/new-link", "r7/tracked-link"},
       .named = {"not in the patch (a symbolic link whose target is not UTF-8): r7/new-link",
                 "not in the patch (a symbolic link whose target is not UTF-8): r7/tracked-link"}},
      {.name = "a tracked link replaced by a file where the clone has no links",
       .dir = "r8",
       .files = {{"r8/a.txt", "a\n"}},
       .before_commit = [](const fs::path& repo) { fs::create_symlink("a.txt", repo / "r8/link"); },
       .after_commit = [](const fs::path& repo) { set_config(repo, "core.symlinks", "false"); },
       .calls = {{"rm r8/link && echo text > r8/link"}}},
      {.name = "files that are not UTF-8 moved and edited under rename settings",
       .dir = "r9",
       .files = {{"r9/l1.txt", latin1_lines(1)},
                 {"r9/l2.txt", latin1_lines(2)},
                 {"r9/l3.txt", latin1_lines(3)},
                 {"r9/l4.txt", latin1_lines(4)}},
       .after_commit =
           [](const fs::path& repo) {
             // A limit of 1 is too small for four moved and edited files, and the next line turns
             // rename detection off altogether. The result must be exact under both, whether a
             // file was moved with mv or with git mv.
             set_config(repo, "diff.renameLimit", "1");
             set_config(repo, "diff.renames", "false");
           },
       .calls =
           {{"cd r9 && mv l1.txt m1.txt && mv l2.txt m2.txt && git mv l3.txt m3.txt && "
             "git mv l4.txt m4.txt && for f in m*.txt; do printf 'edit \\351\\n' >> $f; done"}}},
      {.name = "a commit inside a submodule",
       .dir = "r10",
       .files = {{"r10/a.txt", "a\n"}},
       .before_commit =
           [lib](const fs::path& repo) {
             make_git_repo(lib, {{"lib.txt", "v1\n"}});
             // Clones the library into r10/lib and stages the link. The run then commits inside
             // that clone, and the new commit exists nowhere else, so the patch can only name the
             // submodule.
             git_at(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                           lib.string(), "r10/lib"});
           },
       .calls = {{"cd r10/lib && echo v2 > lib.txt && "
                  "git -c user.name=T -c user.email=t@example.invalid commit -qam next"}},
       .not_carried = {"r10/lib"},
       .named = {"not in the patch (commits inside a submodule): r10/lib"}},
      {.name = "an edit of a skip-worktree entry whose file is there",
       .dir = "r11",
       .files = {{"r11/conf.txt", "debug = false\n"}},
       .calls = {{"git update-index --skip-worktree r11/conf.txt && "
                  "echo 'debug = true' > r11/conf.txt"}}},
      {.name = "a name git refuses",
       .dir = "r13a",
       .files = {{"r13a/a.txt", "a\n"}},
       .calls = {{"echo x > 'r13a/git~1' && echo ok > r13a/ok.txt"}},
       .not_carried = {"r13a/git~1"},
       .named = {"not in the patch (a new file that git cannot hold): r13a/git~1"}},
      {.name = "an order file that is missing",
       .dir = "r13b",
       .files = {{"r13b/a.txt", "a\n"}},
       .after_commit =
           [this](const fs::path& repo) {
             // git diff stops with an error when the order file it is told to use cannot be read.
             // The setting holds for the common repository, so the patches of all rows sharing it
             // are taken under this condition.
             set_config(repo, "diff.orderFile", (dir_.path() / "no-such-order").string());
           },
       .calls = {{"echo b > r13b/a.txt"}}},
      {.name = "a repo_path holding a line feed",
       .dir = ".",
       .files = {{"a.txt", "a\n"}},
       .calls = {{"echo b > a.txt"}},
       .error = "repo_path \"" + (dir_.path() / "re\\npo").string() +
                "\" holds a line feed, which git's answers cannot carry",
       .repository = "re\npo"},
      {.name = "an end-of-line rule set only for the repository's own git directory",
       .dir = "r13d",
       .files = {{"r13d/latin1.txt", "caf\xe9\n"}, {"r13d/utf8.txt", "caf\xc3\xa9\n"}},
       .after_commit =
           [this](const fs::path& repo) {
             // The rule is kept outside the repository and is drawn in by the conditional include
             // below. Git applies it only when the git directory in use matches that path, so a
             // command using another git directory would not see it.
             write_file(dir_.path() / "crlf.config", "[core]\n\tautocrlf = true\n");
             // Git splits such a key at its first and last dot. The section is includeIf, the
             // subsection is gitdir: with the full path up to .git, and the key is path. The dot
             // inside .git therefore does no harm.
             set_config(repo, "includeIf.gitdir:" + (repo / ".git").string() + ".path",
                        (dir_.path() / "crlf.config").string());
           },
       .calls = {{"printf 'caf\\351 au lait\\r\\n' > r13d/latin1.txt && "
                  "printf 'caf\\303\\251 au lait\\r\\n' > r13d/utf8.txt"}},
       // The rule holds for both files: the patch carries what git stores.
       .patched = {{"r13d/latin1.txt", "caf\xe9 au lait\n"},
                   {"r13d/utf8.txt", "caf\xc3\xa9 au lait\n"}}},
      {.name = "a FIFO and a socket where tracked files were",
       .dir = "r14",
       .files = {{"r14/a.txt", "a\n"}, {"r14/b.sock", "b\n"}, {"r14/m.py", "x = 1\n"}},
       .calls = {{"cd r14 && rm a.txt b.sock && mkfifo a.txt && python3 -c \"import socket; "
                  "socket.socket(socket.AF_UNIX).bind('b.sock')\" && echo 'x = 2' > m.py"}},
       .named = {"not in the patch (a file that is not a regular file, where the patch deletes a "
                 "tracked one): r14/a.txt",
                 "not in the patch (a file that is not a regular file, where the patch deletes a "
                 "tracked one): r14/b.sock"}},
      {.name = "a new FIFO and a new socket",
       .dir = "r15",
       .files = {{"r15/.gitignore", "*.pipe\n"}, {"r15/a.txt", "a\n"}},
       .calls = {{"cd r15 && mkfifo new.fifo ignored.pipe && python3 -c \"import socket; "
                  "socket.socket(socket.AF_UNIX).bind('new.sock')\" && echo b > a.txt"}},
       .named = {"not in the patch (a new file that is not a regular file): r15/new.fifo",
                 "not in the patch (a new file that is not a regular file): r15/new.sock"}},
      {.name = "GIT_DIR naming another repository",
       .dir = "r16",
       .files = {{"r16/a.txt", "a\n"}},
       .calls = {{"echo b > r16/a.txt && echo n > r16/n.txt && "
                  "git rev-parse --absolute-git-dir > r16/git-dir.txt"}},
       .repository = "elsewhere",
       .check =
           [](const fs::path& repo) {
             // The run's own command wrote this file. It must show the repository's git directory
             // although GIT_DIR in the binary's environment names the other one. The expected path
             // is made canonical because git prints it with links resolved.
             EXPECT_EQ(read_file(repo / "r16/git-dir.txt"),
                       fs::canonical(repo / ".git").string() + "\n");
           },
       .env = {{"GIT_DIR", (dir_.path() / "other" / ".git").string()}}},
      {.name = "GIT_LITERAL_PATHSPECS, which would let the program's own files in",
       .dir = ".korvaneos",
       .calls = {{"mkdir -p .korvaneos && echo own > .korvaneos/own.txt"}},
       .repository = "elsewhere",
       .env = {{"GIT_LITERAL_PATHSPECS", "1"}}},
      {.name = "GIT_WORK_TREE naming another work tree",
       .dir = "r17",
       .files = {{"r17/a.txt", "a\n"}},
       .calls = {{"echo b > r17/a.txt && git rev-parse --show-toplevel > r17/top.txt"}},
       .repository = "reshaped",
       .check =
           [](const fs::path& repo) {
             // The same test for the work tree: the agent's git must report this repository as its
             // top folder, not the one that GIT_WORK_TREE names.
             EXPECT_EQ(read_file(repo / "r17/top.txt"), fs::canonical(repo).string() + "\n");
           },
       .env = {{"GIT_WORK_TREE", (dir_.path() / "other").string()}}},
      {.name = "GIT_DIFF_OPTS, which would take the hunks' context away",
       .dir = "r18",
       .files = {{"r18/a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n"}},
       .calls = {{"sed -i 's/^5$/five/' r18/a.txt"}},
       .repository = "reshaped",
       .env = {{"GIT_DIFF_OPTS", "--unified=0"}}},
      {.name = "GIT_ICASE_PATHSPECS, which would take the agent's folder for the program's own",
       .dir = ".KORVANEOS",
       .calls = {{"mkdir -p .KORVANEOS && echo x > .KORVANEOS/x.txt"}},
       .repository = "reshaped",
       .env = {{"GIT_ICASE_PATHSPECS", "1"}}},
      {.name = "deletions of a file and a folder the index assumes unchanged",
       .dir = "r19",
       .files = {{"r19/a.txt", "a\n"}, {"r19/b.txt", "b\n"}, {"r19/sub/s.txt", "s\n"}},
       .after_commit =
           [](const fs::path& repo) {
             // For flagged entries git takes the file to be as recorded and does not look at the
             // disk. The deletion of b.txt and of the whole sub folder would go unnoticed by a
             // plain git diff, while a.txt, which is not flagged, serves as the ordinary case.
             run_ok("git", {"update-index", "--assume-unchanged", "r19/b.txt", "r19/sub/s.txt"},
                    repo);
           },
       .calls = {{"rm r19/b.txt && rm -r r19/sub && echo a2 > r19/a.txt"}}},
      {.name = "tracked files moved to paths the repository's .gitignore matches",
       .dir = "r20",
       .files = {{"r20/.gitignore", "moved.txt\nbuild/\n"},
                 {"r20/s.txt", "s\n"},
                 {"r20/t.txt", "t\n"}},
       .calls = {{"cd r20 && mv s.txt moved.txt && mkdir build && mv t.txt build/t.txt"}},
       .not_carried = {"r20/moved.txt", "r20/build"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): r20/moved.txt",
                 "not in the patch (a tracked file moved to a path git ignores): r20/build/t.txt"}},
      {.name = "new FIFOs alone in new folders",
       .dir = "r21",
       .files = {{"r21/a.txt", "a\n"}},
       .calls = {{"cd r21 && mkdir -p alone x/y/z && mkfifo alone/p.fifo x/y/z/p.fifo && "
                  "echo f > x/f.txt"}},
       .named = {"not in the patch (a new file that is not a regular file): r21/alone/p.fifo",
                 "not in the patch (a new file that is not a regular file): r21/x/y/z/p.fifo"}},
      {.name = "an edit of a file the repository tracks in the program's own folder",
       .dir = "r22",
       .files = {{".korvaneos/project.cfg", "mode = 1\n"}, {"r22/a.txt", "a\n"}},
       .calls = {{"echo 'mode = 2' > .korvaneos/project.cfg && echo b > r22/a.txt"}},
       .named = {"not in the patch (a tracked file in .korvaneos, the program's own folder): "
                 ".korvaneos/project.cfg"}},
      {.name = "a tracked file moved to a path the user's core.excludesFile matches",
       .dir = "u1",
       .files = {{"u1/s.txt", "s\n"}, {"u1/keep.txt", "k\n"}},
       .after_commit =
           [this](const fs::path&) {
             // This is the user's own configuration, found through the HOME that the row sets. The
             // repository itself holds no trace of the rule.
             write_file(
                 dir_.path() / "home" / ".gitconfig",
                 "[core]\n\texcludesFile = " + (dir_.path() / "home" / "excludes").string() + "\n");
             // The first pattern matches a file that is new, which is left out without a word. The
             // second matches a tracked file's new name, which must be reported. Neither matches
             // u2/new.txt of the row sharing this run, since a pattern has to match the whole file
             // name.
             write_file(dir_.path() / "home" / "excludes", "n.txt\nmoved.txt\n");
           },
       .calls = {{"echo n > u1/n.txt && mv u1/s.txt u1/moved.txt"}},
       .not_carried = {"u1/n.txt", "u1/moved.txt"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): u1/moved.txt"},
       .repository = "userwide",
       .env = {{"HOME", (dir_.path() / "home").string()}}},
      {.name = "a tracked file moved into the program's own folder",
       .dir = "o1",
       .files = {{"o1/k.txt", "keep me\n"}},
       .calls = {{"mkdir -p .korvaneos/o1 && mv o1/k.txt .korvaneos/o1/k.txt"}},
       .named = {"not in the patch (a tracked file moved into .korvaneos, the program's own "
                 "folder): .korvaneos/o1/k.txt"},
       .repository = "own"},
      {.name = "a tracked file of the program's own folder unstaged and then edited",
       .dir = "o2",
       .files = {{".korvaneos/o2.cfg", "mode = 1\n"}, {"o2/a.txt", "a\n"}},
       .calls = {{"git rm -q --cached .korvaneos/o2.cfg && echo 'mode = 2' > .korvaneos/o2.cfg && "
                  "echo b > o2/a.txt"}},
       .named = {"not in the patch (a tracked file in .korvaneos, the program's own folder): "
                 ".korvaneos/o2.cfg"},
       .repository = "own"},
      {.name = "GIT_TEST_SPLIT_INDEX, which would write a shared index into the git directory",
       .dir = "u2",
       .files = {{"u2/a.txt", "a\n"}},
       .calls = {{"echo b > u2/a.txt && echo n > u2/new.txt"}},
       .repository = "userwide",
       .env = {{"GIT_TEST_SPLIT_INDEX", "1"}}},
      {.name = "an edit of a file the repository tracks where the program's own folder goes",
       .dir = "u3",
       .files = {{".korvaneos", "mine\n"}, {"u3/a.txt", "a\n"}},
       .calls = {{"echo y >> .korvaneos && echo b > u3/a.txt"}},
       .not_carried = {".korvaneos"},
       .named = {"not in the patch (a tracked file in .korvaneos, the program's own folder): "
                 ".korvaneos"},
       .repository = "userwide"},
      {.name = "a tracked file moved to an ignored path and then edited",
       .dir = "m1",
       .files = {{"m1/.gitignore", "*.bak\n"}, {"m1/s.txt", "one\ntwo\nthree\nfour\nfive\n"}},
       .calls = {{"cd m1 && mv s.txt s.bak && echo six >> s.bak"}},
       .not_carried = {"m1/s.bak"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): m1/s.bak"}},
      {.name = "a tracked file moved into a folder ignored at the start",
       .dir = "m2",
       .files = {{"m2/.gitignore", "build/\n"}, {"m2/t.txt", "t\n"}},
       .after_commit =
           [](const fs::path& repo) {
             // The ignored folder is already full when the run starts. The moved file is one
             // arrival among fifty old files, so noting only that the folder as a whole is ignored
             // would not be enough to find it.
             for (int i = 0; i < 50; ++i) {
               write_file(repo / "m2/build/obj" / (std::to_string(i) + ".o"), "o\n");
             }
           },
       .calls = {{"mv m2/t.txt m2/build/t.txt"}},
       .not_carried = {"m2/build"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): m2/build/t.txt"}},
      {.name = "a tracked file moved onto an ignored file that was there at the start",
       .dir = "m3",
       .files = {{"m3/.gitignore", ".env\n"}, {"m3/a.txt", "a = 1\n"}},
       .after_commit = [](const fs::path& repo) { write_file(repo / "m3/.env", "KEY=1\n"); },
       .calls = {{"mv m3/a.txt m3/.env"}},
       .not_carried = {"m3/.env"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): m3/.env"}},
      {.name = "an empty file deleted while the run makes an empty ignored one",
       .dir = "f1",
       .files = {{"f1/.gitignore", "*.stamp\n"}, {"f1/pkg/__init__.py", ""}, {"f1/a.txt", "a\n"}},
       .calls = {{"rm f1/pkg/__init__.py && mkdir -p f1/build && touch f1/build/empty.stamp"}},
       .not_carried = {"f1/build"}},
      {.name = "a build copy of a file the run then removed with git rm",
       .dir = "f2",
       .files = {{"f2/.gitignore", "build/\n"},
                 {"f2/pkg/old.py", "def old_helper():\n    return 'old'\n"}},
       .calls = {{"mkdir -p f2/build/lib/pkg && cp f2/pkg/old.py f2/build/lib/pkg/old.py && "
                  "git rm -q f2/pkg/old.py"}},
       .not_carried = {"f2/build"},
       // Apart from the replace ref of the shared repository, under which git rm refuses.
       .repository = "removed",
       .check =
           [](const fs::path& repo) {
             // Confirms that git rm went through and that the copy is there. The row expects no
             // message, and that silence would mean nothing if the command had failed halfway.
             EXPECT_EQ(run_ok("git", {"ls-files", "f2/pkg"}, repo).out.bytes, "");
             EXPECT_TRUE(fs::exists(repo / "f2/build/lib/pkg/old.py"));
           }},
      {.name = "a new file beside a committed empty file whose blob is loose",
       .dir = "e1",
       .files = {{"e1/a.txt", "a\n"}},
       .after_commit =
           [](const fs::path& repo) {
             // Committed after the repack: the empty blob is a loose object of its own.
             write_file(repo / "e1/pkg/__init__.py", "");
             git_at(repo, {"add", "e1/pkg/__init__.py"});
             // This commit is the one the run starts from, because run_rows reads HEAD after the
             // hooks.
             git_at(repo, {"commit", "-q", "-m", "package"});
             // The SHA-1 id of an empty blob is the same in every repository. A loose object is
             // stored under its first two digits, here e6, with the other 38 as the file name. The
             // check confirms that it is loose, because a renewed file time on it is what the
             // comparison of times would show.
             const std::string empty_blob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
             ASSERT_TRUE(fs::exists(repo / ".git/objects" / empty_blob.substr(0, 2) /
                                    empty_blob.substr(2)));
           },
       .calls = {{"echo n > e1/new.txt && echo b > e1/a.txt"}},
       .repository = "loose"},
      {.name = "FIFOs at the bottom of 200 new nested folders and in an ignored new one",
       .dir = "n1",
       .files = {{"n1/.gitignore", "venv/\n"}, {"n1/a.txt", "a\n"}},
       .calls = {{"cd n1 && p=ch; for i in $(seq 200); do p=$p/d; done; mkdir -p $p venv/x && "
                  "mkfifo $p/p.fifo venv/x/v.fifo"}},
       .not_carried = {"n1/venv"},
       .named = {"not in the patch (a new file that is not a regular file): " + deep_fifo}},
      {.name = "a tracked file moved to an ignored name and then half rewritten in place",
       .dir = "m4",
       .files = {{"m4/.gitignore", "local_settings.py\n*.bak\n"},
                 {"m4/settings.py", numbered_lines("SETTING", 10)},
                 {"m4/mod.py", numbered_lines("value", 20)}},
       .calls = {{"cd m4 && mv settings.py local_settings.py && "
                  "seq 12 | sed 's/^/EXTRA_/; s/$/ = True/' >> local_settings.py && "
                  "mv mod.py mod.py.bak && "
                  "{ head -n 9 mod.py.bak; seq 11 | sed 's/^/changed_/; s/$/ = 0/'; } > m.tmp && "
                  "cat m.tmp > mod.py.bak && rm m.tmp"}},
       .not_carried = {"m4/local_settings.py", "m4/mod.py.bak"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): "
                 "m4/local_settings.py",
                 "not in the patch (a tracked file moved to a path git ignores): m4/mod.py.bak"}},
      {.name = "a tracked license deleted beside an ignored folder's license by another author",
       .dir = "m5",
       .files = {{"m5/.gitignore", "node_modules/\n"}, {"m5/LICENSE", mit_license("Ada Lovelace")}},
       .calls = {{"cd m5 && rm LICENSE && mkdir -p node_modules/acorn && "
                  "cat > node_modules/acorn/LICENSE <<'EOF'\n" +
                  mit_license("Charles Babbage") + "EOF"}},
       .not_carried = {"m5/node_modules"}},
      {.name = "a tracked folder replaced by a link to its moved copy",
       .dir = "l1",
       .files = {{"l1/sub/s.txt", "s\n"}, {"l1/a.txt", "a\n"}},
       .calls = {{"cd l1 && mv sub realsub && ln -s realsub sub"}},
       // Apart: before, the run failed on it, and so would every row beside it.
       .repository = "link"},
      {.name = "a new file deeper than an absolute path may be",
       .dir = "l2",
       .files = {{"l2/a.txt", "a\n"}},
       .calls = {{"cd l2 && mkdir -p '" + long_folder + "' && echo deep > '" + long_folder +
                  "/f.txt'"}},
       // Too deep for the trees' comparison, which reads by absolute path: checked below.
       .not_carried = {"l2/deep"},
       .check =
           [this, long_folder](const fs::path& repo) {
             // Both the work tree and the replayed copy are checked, since the row's folder is
             // left out of the general comparison.
             for (const fs::path& root : {repo, dir_.path() / "replay"}) {
               // The path is given relative to root for a reason. The loop above ends at 4,084
               // bytes, so l2/, the folder and /f.txt make 4,093, which still fits Linux's limit
               // of 4,096 with the closing zero. With the absolute path of root in front it would
               // not.
               EXPECT_EQ(run_ok("cat", {"l2/" + long_folder + "/f.txt"}, root).out.bytes, "deep\n")
                   << root;
               // The fixture's removal goes by absolute path, which this folder is too deep for.
               run_ok("rm", {"-rf", "l2/deep"}, root);
             }
           }},
      {.name = "a new FIFO whose path reads as pathspec magic, beside a plain one",
       .dir = ":!neg",
       .calls = {{"mkdir ':!neg' plain && mkfifo ':!neg/ff' plain/ff"}},
       .not_carried = {"plain"},
       .named = {"not in the patch (a new file that is not a regular file): :!neg/ff",
                 "not in the patch (a new file that is not a regular file): plain/ff"}},
      {.name = "a tracked file moved to an ignored name, then edited with patch_file",
       .dir = "v1",
       .files = {{"v1/.gitignore", "local_settings.py\n"},
                 {"v1/settings.py", numbered_lines("DEBUG_SETTING", 10)}},
       .calls = {{"mv v1/settings.py v1/local_settings.py"},
                 {"v1/local_settings.py", "DEBUG_SETTING_3 = 3\n", "DEBUG_SETTING_3 = 30\n"}},
       .not_carried = {"v1/local_settings.py"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): "
                 "v1/local_settings.py"},
       .repository = "moved"},
      {.name = "a tracked file moved to an ignored name, then rewritten with write_file",
       .dir = "v2",
       .files = {{"v2/.gitignore", "*.local\n"}, {"v2/db.cfg", numbered_lines("DB_OPTION", 12)}},
       .calls = {{"mv v2/db.cfg v2/db.cfg.local"},
                 {"v2/db.cfg.local", numbered_lines("DB_OPTION", 11) + "DB_OPTION_12 = 0\n"}},
       .not_carried = {"v2/db.cfg.local"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): v2/db.cfg.local"},
       .repository = "moved"},
      {.name = "a tracked file moved to an ignored name, then edited with sed -i",
       .dir = "v3",
       .files = {{"v3/.gitignore", "*.bak\n"}, {"v3/app.py", numbered_lines("APP_FLAG", 10)}},
       .calls = {{"mv v3/app.py v3/app.py.bak && sed -i 's/^APP_FLAG_2 = 2$/APP_FLAG_2 = 20/' "
                  "v3/app.py.bak"}},
       .not_carried = {"v3/app.py.bak"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): v3/app.py.bak"},
       .repository = "moved"},
      {.name = "a tracked file copied into an ignored folder, removed, and the copy edited",
       .dir = "v4",
       .files = {{"v4/.gitignore", "build/\n"}, {"v4/conf.py", numbered_lines("CONF_KEY", 10)}},
       .calls = {{"mkdir -p v4/build && cp v4/conf.py v4/build/conf.py && rm v4/conf.py && "
                  "echo 'CONF_KEY_11 = 11' >> v4/build/conf.py"}},
       .not_carried = {"v4/build"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): v4/build/conf.py"},
       .repository = "moved"},
      {.name = "a tracked file edited with patch_file, then moved to an ignored name",
       .dir = "v5",
       .files = {{"v5/.gitignore", "*.orig\n"}, {"v5/urls.py", numbered_lines("URL_ROUTE", 10)}},
       .calls = {{"v5/urls.py", "URL_ROUTE_4 = 4\n", "URL_ROUTE_4 = 40\n"},
                 {"mv v5/urls.py v5/urls.py.orig"}},
       .not_carried = {"v5/urls.py.orig"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): v5/urls.py.orig"},
       .repository = "moved"},
      {.name = "an ignored file written with one line changed, then the tracked one removed",
       .dir = "v6",
       .files = {{"v6/.gitignore", "*.local\n"}, {"v6/env.cfg", numbered_lines("ENV_VALUE", 10)}},
       .calls = {{"v6/env.cfg.local", numbered_lines("ENV_VALUE", 9) + "ENV_VALUE_10 = 0\n"},
                 {"rm v6/env.cfg"}},
       .not_carried = {"v6/env.cfg.local"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): v6/env.cfg.local"},
       .repository = "moved"},
      {.name = "a file whose index entry is stale moved and then grown past any likeness",
       .dir = "v7",
       .files = {{"v7/.gitignore", "build/\n"}, {"v7/model.py", numbered_lines("MODEL_FIELD", 10)}},
       .after_commit =
           [](const fs::path& repo) {
             // As a copied or unpacked repository holds it: the index names other inodes.
             run_ok("cp", {"-p", "v7/model.py", "v7/model.tmp"}, repo);
             // Puts a new inode under the old name. cp -p has kept the time and the content, so
             // the file looks the same, but the inode recorded in the index is no longer that of
             // the file. Since the run also adds 400 lines, neither the index entry nor likeness
             // is enough to recognise the move.
             fs::rename(repo / "v7/model.tmp", repo / "v7/model.py");
           },
       .calls = {{"mkdir -p v7/build && mv v7/model.py v7/build/model.py && "
                  "seq 1 400 >> v7/build/model.py"}},
       .not_carried = {"v7/build"},
       .named =
           {"not in the patch (a tracked file moved to a path git ignores): v7/build/model.py"},
       .repository = "moved"},
      {.name = "a tracked file moved deep into an ignored folder that was there at the start",
       .dir = "v8",
       .files = {{"v8/.gitignore", "build/\n"}, {"v8/settings.py", numbered_lines("DEEP_KEY", 10)}},
       .after_commit =
           [](const fs::path& repo) {
             // Creates the deep folder before the run, so the move adds one file to an existing
             // folder and makes no new one on the way.
             write_file(repo / "v8/build/lib/pkg/sub/old.txt", "old\n");
             for (int i = 0; i < 20; ++i) {
               write_file(repo / "v8/build/obj" / (std::to_string(i) + ".o"), "o\n");
             }
           },
       .calls = {{"mv v8/settings.py v8/build/lib/pkg/sub/settings.py"}},
       .not_carried = {"v8/build"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): "
                 "v8/build/lib/pkg/sub/settings.py"},
       .repository = "moved"},
      {.name = "a tracked symbolic link moved into an ignored folder",
       .dir = "v9",
       .files = {{"v9/.gitignore", "build/\n"}, {"v9/target.txt", "t\n"}},
       .before_commit =
           [](const fs::path& repo) { fs::create_symlink("../elsewhere", repo / "v9/cfg"); },
       .calls = {{"mkdir -p v9/build && mv v9/cfg v9/build/cfg"}},
       .not_carried = {"v9/build"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): v9/build/cfg"},
       .repository = "moved"},
      {.name = "a file ignored at the start, no longer ignored and then edited",
       .dir = "v10",
       .files = {{"v10/.gitignore", "*.log\ntmp/\n"}, {"v10/a.txt", "a\n"}},
       .after_commit =
           [](const fs::path& repo) {
             // Written an hour before the run, as a task's files are.
             for (const auto* name : {"v10/app.log", "v10/quiet.log"}) {
               // The run appends to app.log alone. That file must be named, whereas quiet.log is
               // left out without a message although the new .gitignore no longer covers it
               // either.
               write_file(repo / name, "started\n");
               fs::last_write_time(repo / name,
                                   fs::file_time_type::clock::now() - std::chrono::hours(1));
             }
           },
       .calls = {{"printf 'tmp/\\n' > v10/.gitignore && echo more >> v10/app.log"}},
       .not_carried = {"v10/app.log", "v10/quiet.log"},
       .named = {"not in the patch (a file that was untracked or ignored when the run started): "
                 "v10/app.log"},
       .repository = "moved"},
      {.name = "fifty tracked files removed, then three hundred new ignored files",
       .dir = "v11",
       .files = v11_files,
       .calls = {{"rm -rf v11/legacy && mkdir -p v11/build && "
                  "for i in $(seq 300); do echo \"object $i of the build\" > v11/build/o$i.txt; "
                  "done"}},
       .not_carried = {"v11/build"},
       .repository = "moved"},
      {.name = "a text file removed beside its copy in an object file",
       .dir = "b1",
       .files = {{"b1/.gitignore", "build/\n"}, {"b1/notes.txt", numbered_lines("NOTE_LINE", 60)}},
       .calls =
           {{"cd b1 && mkdir -p build && { printf 'OBJ\\0'; cat notes.txt; } > build/notes.o && "
             "rm notes.txt"}},
       .not_carried = {"b1/build"},
       .repository = "objects"},
      {.name = "a binary file copied into an ignored folder, removed, and the copy grown",
       .dir = "b2",
       .files = {{"b2/.gitignore", "build/\n"},
                 {"b2/data.bin", std::string("BIN\0", 4) + binary_bytes(10000)}},
       .calls = {{"cd b2 && mkdir -p build && cp data.bin build/data.bin && rm data.bin && "
                  "printf x >> build/data.bin"}},
       .not_carried = {"b2/build"},
       .named =
           {"not in the patch (a tracked file moved to a path git ignores): b2/build/data.bin"},
       .repository = "objects"},
      {.name = "a file removed beside a build copy of its sibling",
       .dir = "h1",
       .files = {{"h1/.gitignore", "build/\n"},
                 {"h1/pkg/a.py", header_file("h1", "H1_A")},
                 {"h1/pkg/b.py", header_file("h1", "H1_B")}},
       .calls = {{"rm h1/pkg/a.py && mkdir -p h1/build/lib/pkg && "
                  "cp h1/pkg/b.py h1/build/lib/pkg/b.py"}},
       .not_carried = {"h1/build"},
       .repository = "own-content"},
      {.name = "a file removed beside a backup of its sibling",
       .dir = "h2",
       .files = {{"h2/.gitignore", "*.orig\n"},
                 {"h2/pkg/a.py", header_file("h2", "H2_A")},
                 {"h2/pkg/b.py", header_file("h2", "H2_B")}},
       .calls = {{"cd h2 && rm pkg/a.py && cp pkg/b.py pkg/b.py.orig && "
                  "echo 'H2_B_4 = 4' >> pkg/b.py"}},
       .not_carried = {"h2/pkg/b.py.orig"},
       .repository = "own-content"},
      {.name = "a file removed beside one generated from the header template",
       .dir = "h3",
       .files = {{"h3/.gitignore", "gen/\n"},
                 {"h3/tmpl/header.txt", licence_header("h3")},
                 {"h3/pkg/a.py", header_file("h3", "H3_A")},
                 {"h3/pkg/b.py", header_file("h3", "H3_B")}},
       .calls = {{"cd h3 && rm pkg/a.py && mkdir -p gen && "
                  "{ cat tmpl/header.txt; echo 'x = 1'; } > gen/out.py"}},
       .not_carried = {"h3/gen"},
       .repository = "own-content"},
      {.name = "a file moved beside its sibling and a header line changed",
       .dir = "h5",
       .files = {{"h5/.gitignore", "build/\n"},
                 {"h5/pkg/a.py", header_file("h5", "H5_A")},
                 {"h5/pkg/b.py", header_file("h5", "H5_B")}},
       .calls = {{"cd h5 && mkdir -p build && mv pkg/a.py build/a.py && "
                  "sed -i '1s/.*/# Copyright 2025/' build/a.py"}},
       .not_carried = {"h5/build"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): h5/build/a.py"},
       .repository = "own-content"},
      {.name = "sixteen files removed beside 5,000 generated from their header",
       .dir = "h4",
       .files = h4_files,
       .calls =
           {{"cd h4 && for i in $(seq 0 15); do rm pkg/m$i.py; done && "
             "python3 -c \"import os\nos.makedirs('gen')\nh = open('tmpl/header.txt').read()\n"
             "for i in range(5000): open('gen/g%d.py' % i, 'w').write(h + 'G_%d = 1\\n' % i)\""}},
       .not_carried = {"h4/gen"},
       .repository = "own-content-many"},
      {.name = "a file moved into a virtual environment and edited with sed -i",
       .dir = "d1",
       .files = {{"d1/.gitignore", ".venv/\n"},
                 {"d1/settings.py", numbered_lines("D1_SETTING", 10)}},
       .after_commit =
           [](const fs::path& repo) {
             // Installed an hour before the run, as a task's environment is.
             for (int i = 0; i < 40; ++i) {
               // Forty installed packages make the environment one that was there before the run.
               // The moved settings.py then lands in a new folder among them and is edited by sed
               // -i, which writes a new file in place of the old one.
               const fs::path file = repo / "d1/.venv/lib/python3.11/site-packages" /
                                     ("pkg" + std::to_string(i)) / "__init__.py";
               write_file(file, "VERSION = '" + std::to_string(i) + "'\n");
               fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
             }
           },
       .calls = {{"cd d1 && mkdir -p .venv/lib/python3.11/site-packages/app && "
                  "mv settings.py .venv/lib/python3.11/site-packages/app/settings.py && "
                  "sed -i 's/^D1_SETTING_2 = 2$/D1_SETTING_2 = 20/' "
                  ".venv/lib/python3.11/site-packages/app/settings.py"}},
       .not_carried = {"d1/.venv"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): "
                 "d1/.venv/lib/python3.11/site-packages/app/settings.py"},
       .repository = "dependencies"},
      {.name = "a file moved into node_modules and edited with sed -i",
       .dir = "d2",
       .files = {{"d2/.gitignore", "node_modules/\n"},
                 {"d2/util.js", numbered_lines("D2_UTIL", 10)}},
       .calls =
           {{"cd d2 && mkdir -p node_modules/pkg/lib && mv util.js node_modules/pkg/lib/util.js && "
             "sed -i 's/^D2_UTIL_2 = 2$/D2_UTIL_2 = 20/' node_modules/pkg/lib/util.js"}},
       .not_carried = {"d2/node_modules"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): "
                 "d2/node_modules/pkg/lib/util.js"},
       .repository = "dependencies"},
      {.name = "a file removed during an install that brings one much like it",
       .dir = "d3",
       .files = {{"d3/.gitignore", "node_modules/\n"},
                 {"d3/helpers.js", numbered_lines("D3_HELPER", 12)}},
       .calls =
           {{"cd d3 && for i in $(seq 200); do mkdir -p node_modules/p$i && "
             "echo \"module.exports = $i;\" > node_modules/p$i/index.js; done && "
             "mkdir -p node_modules/x/lib && { head -n 9 helpers.js; seq 3 | sed 's/^/OTHER_/'; } "
             "> node_modules/x/lib/other.js && rm helpers.js"}},
       .not_carried = {"d3/node_modules"},
       .repository = "dependencies"},
      {.name = "a file moved into a package during an install and edited with sed -i",
       .dir = "d4",
       .files = {{"d4/.gitignore", "node_modules/\n"},
                 {"d4/helpers.js", numbered_lines("D4_HELPER", 12)}},
       .calls = {{"cd d4 && for i in $(seq 200); do mkdir -p node_modules/p$i && "
                  "echo \"module.exports = $i;\" > node_modules/p$i/index.js; done && "
                  "mkdir -p node_modules/x/lib && mv helpers.js node_modules/x/lib/helpers.js && "
                  "sed -i 's/^D4_HELPER_2 = 2$/D4_HELPER_2 = 20/' node_modules/x/lib/helpers.js"}},
       .not_carried = {"d4/node_modules"},
       .named = {"not in the patch (a tracked file moved to a path git ignores): "
                 "d4/node_modules/x/lib/helpers.js"},
       .repository = "dependencies"},
      // Last: the start commit's replacement would show every row's files as they were before.
      {.name = "a replace ref for the start commit",
       .dir = "r12",
       .files = {{"r12/a.txt", "1\n"}, {"r12/x.txt", "x\n"}},
       .before_commit =
           [](const fs::path& repo) {
             git_at(repo, {"add", "r12"});
             // Limiting the commit to r12 keeps everything that other rows have written or staged
             // out of it. The result is an earlier commit that holds this row's two files and
             // nothing else.
             git_at(repo, {"commit", "-q", "-m", "before", "--", "r12"});
             // The common start commit then records 2, while its parent holds 1. Seen through the
             // replacement, a.txt would look changed by the run although the run does not touch
             // it.
             write_file(repo / "r12/a.txt", "2\n");
           },
       .after_commit =
           [](const fs::path& repo) {
             // Makes git show the parent wherever the start commit is asked for. HEAD~1 is the
             // commit made by this row's own hook, which holds as long as no other row of this
             // repository adds a commit later.
             git_at(repo, {"replace", "HEAD", "HEAD~1"});
           },
       .calls = {{"echo y > r12/x.txt"}}},
  };
  std::vector<std::string> repositories;
  for (const auto& row : rows) {
    // Keeps the names in the order of their first appearance. Groups thus run in a fixed order
    // that can be read off the table.
    if (std::find(repositories.begin(), repositories.end(), row.repository) == repositories.end()) {
      repositories.push_back(row.repository);
    }
  }
  for (const auto& repository : repositories) {
    std::vector<const HiddenFileRow*> sharing;
    for (const auto& row : rows) {
      // The pointers refer to elements of rows, which is const and outlives the loop, so they stay
      // valid throughout the run.
      if (row.repository == repository) sharing.push_back(&row);
    }
    // One run per repository. If a group stops at a failed ASSERT, control comes back here and the
    // remaining repositories are still tested.
    run_rows(sharing);
  }
}

}  // namespace
}  // namespace korvane::benchmark::testing
