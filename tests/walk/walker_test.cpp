// The walker against git itself: on a repository whose ignore files use every pattern form, the
// walk must list exactly what `git ls-files -o --exclude-standard` lists.

#include "walk/walker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "modules/lsp/indexed_symbol.hpp"
#include "process/run.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

namespace korvane::walk {
namespace {

namespace fs = std::filesystem;
using korvane::test::TempDir;

// Both callbacks in walk_files fill this and let the walk go on, so one run can hold paths and
// errors side by side.
struct Walked {
  std::vector<std::string> paths;  // files and links, relative, in walk order
  std::vector<std::string> errors;
};

// Directories are walked but left out of the paths, because the git listings these results are
// compared with name only files and links. An empty filter leaves the choice to the ignore rules
// alone.
Walked walk_files(const fs::path& root, const GitEnvironment& git,
                  std::function<bool(const WalkEntry&)> filter = {}) {
  Walked out;
  WalkOptions options{git, std::move(filter)};
  walk(
      root, options,
      [&](const WalkEntry& e) {
        if (e.type == EntryType::kFile || e.type == EntryType::kSymlink) {
          out.paths.emplace_back(e.relative);
        }
        return true;
      },
      [&](const WalkError& error) {
        out.errors.push_back(error.to_string());
        return true;
      });
  return out;
}

// Hidden entries and the names the source walks skip, on any level.
bool has_skipped_component(std::string_view path) {
  // Cuts the path at each slash and judges the parts in turn: "sub/crlf.md" gives "sub", then
  // "crlf.md" and the end. The last part is judged too, so a file with a skipped name is dropped
  // like a directory.
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const auto part =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (lsp::is_skipped_dir_name(part)) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Both sides of a comparison go through here, so neither the walk's order nor git's matters, and
// names only one side would skip cannot cause a difference. Duplicates stay, so a path reported
// twice still fails the test.
std::vector<std::string> sorted_without_skipped(std::vector<std::string> paths) {
  std::erase_if(paths, [](const std::string& p) { return has_skipped_component(p); });
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Runs a command with the environment git should see; fails the test when it does not succeed.
std::string run_ok(const fs::path& cwd, std::vector<std::string> args) {
  // The arguments go to `env`, which takes its options first, then NAME=value pairs, then the
  // command to run.
  auto out = process::run(process::Command{"env", std::move(args), cwd});
  EXPECT_TRUE(out.has_value());
  if (!out) return "";
  EXPECT_EQ(out->status.code, 0) << out->err.bytes;
  return out->out.bytes;
}

// Undoes the -z output of git, where a NUL ends each name and nothing is quoted: "a\0b\0" gives
// "a" and "b". Text after the last NUL would be dropped.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

// The directory is made first because the script is started with it as its working directory.
void make_fixture(const fs::path& dir) {
  fs::create_directories(dir);
  run_ok(dir, {"sh", KORVANE_FIXTURES_DIR "/walk/ignore_repo.sh", dir.string()});
}

// Where the user's global excludes come from in one run.
enum class GlobalSource { kConfigSetting, kXdgConfigHome, kHomeConfig };

// The name becomes the last part of the test's name, so it must be unique and made of letters and
// digits.
struct GlobalCase {
  const char* name;
  GlobalSource source;

  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const GlobalCase& c, std::ostream* os) { *os << c.name; }
};

// Sets up one repository for each source of global excludes. The environment is described twice,
// in git for the walker and in git_env for the git process; the two must agree, or the comparison
// tests different rules on each side.
class WalkOracle : public ::testing::TestWithParam<GlobalCase> {
 protected:
  // Must stay the first member: the paths below are initialized from it, in declaration order.
  TempDir temp;
  fs::path home = temp / "home";
  fs::path xdg = temp / "xdg";
  fs::path repo = temp / "repo";
  GitEnvironment git;
  std::vector<std::string> git_env;  // "env" arguments before the command

  void SetUp() override {
    fs::create_directories(home);
    const std::string global = "global-excluded.txt\n*.bak\n";
    git.home = home;
    // With the system configuration off and HOME redirected, the settings of the machine running
    // the test cannot change git's answer.
    git_env = {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + home.string()};
    switch (GetParam().source) {
      case GlobalSource::kConfigSetting:
        // Mixed case, a quoted value with a space, a leading ~ and a trailing comment make the
        // walker read the setting through the harder parts of the config syntax.
        temp.write("home/.gitconfig",
                   "[user]\n\tname = t\n[Core]\n\texcludesFile = \"~/my ignore\" ; set\n");
        temp.write("home/my ignore", global);
        // Put at the front because `env` accepts -u only before the assignments. Unsetting the
        // variable makes git fall back to the directories under HOME.
        git_env.insert(git_env.begin(), {"-u", "XDG_CONFIG_HOME"});
        break;
      case GlobalSource::kXdgConfigHome:
        temp.write("xdg/git/ignore", global);
        // If this file were read, a.txt would vanish from the listing, and the test expects it
        // there once.
        temp.write("home/.config/git/ignore", "a.txt\n");  // shadowed by XDG_CONFIG_HOME
        git.xdg_config_home = xdg;
        git_env.push_back("XDG_CONFIG_HOME=" + xdg.string());
        break;
      case GlobalSource::kHomeConfig:
        temp.write("home/.config/git/ignore", global);
        git_env.insert(git_env.begin(), {"-u", "XDG_CONFIG_HOME"});
        break;
    }
    // The order matters: the repository is created around the finished fixture, and the exclude
    // rules are written after init, whose template may bring an info/exclude of its own.
    make_fixture(repo);
    git_command(repo, {"init", "-q"});
    temp.write("repo/.git/info/exclude", "# info\ninfo-excluded.txt\n");
  }

  // Works on a copy of git_env, so repeated calls do not pile up arguments. The result has the
  // form: env settings, "git", args.
  std::string git_command(const fs::path& cwd, std::vector<std::string> args) {
    std::vector<std::string> full = git_env;
    full.push_back("git");
    full.insert(full.end(), args.begin(), args.end());
    return run_ok(cwd, full);
  }

  // git's answer with the root's .ignore given as an extra exclude file (git knows no .ignore).
  std::vector<std::string> git_listing(const fs::path& cwd) {
    // Nothing is ever added to the index, so -o lists each file that no rule excludes. Names come
    // out relative to cwd, as the walk's are to its root, while the .ignore path is absolute and
    // so also works from a subdirectory.
    return sorted_without_skipped(
        split_nul(git_command(cwd, {"ls-files", "-z", "-o", "--exclude-standard",
                                    "--exclude-from=" + (repo / ".ignore").string()})));
  }
};

// Equality alone would also hold if the fixture had no working rules, so the counts below pin down
// single names in git's own answer.
TEST_P(WalkOracle, WalkEqualsGitListing) {
  const auto expected = git_listing(repo);
  const auto walked = walk_files(repo, git);
  EXPECT_TRUE(walked.errors.empty()) << ::testing::PrintToString(walked.errors);
  EXPECT_EQ(sorted_without_skipped(walked.paths), expected);

  // The fixture really exercises the rules: things each kind of file excludes, and the
  // re-included ones.
  for (const char* gone : {"debug.log", "#hash.txt", "!bang.txt", "excluded_dir/inner.txt",
                           "gen/a.c", "docs/x/y/b.pdf", "info-excluded.txt", "global-excluded.txt",
                           "s.scratch", "escaped-space ", "trailing-space.txt", "sub/crlf.md"}) {
    EXPECT_EQ(std::count(expected.begin(), expected.end(), gone), 0) << gone;
  }
  // A count of 1 rather than a mere presence: these names sit close to the excluded ones, such as
  // "escaped-space" beside "escaped-space " with its final space.
  for (const char* kept : {"keep.log", "gen/keep.txt", "sub/important.txt", "sub/deeper/a.txt",
                           "other/anchored.txt", "escaped-space", "link-to-a", "a.txt"}) {
    EXPECT_EQ(std::count(expected.begin(), expected.end(), kept), 1) << kept;
  }
}

// The walk starts below the repository's root, so it has to look upward for the rules that git
// applies there. The trace.log check shows that at least one rule took effect.
TEST_P(WalkOracle, WalkOfASubdirectoryHonoursTheParentsIgnoreFiles) {
  const auto expected = git_listing(repo / "sub");
  const auto walked = walk_files(repo / "sub", git);
  EXPECT_EQ(sorted_without_skipped(walked.paths), expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), "trace.log"), 0);
}

// Runs both tests above once for each source, six in all, with names ending in for example
// "/XdgConfigHome".
INSTANTIATE_TEST_SUITE_P(
    GlobalExcludes, WalkOracle,
    ::testing::Values(GlobalCase{"CoreExcludesFile", GlobalSource::kConfigSetting},
                      GlobalCase{"XdgConfigHome", GlobalSource::kXdgConfigHome},
                      GlobalCase{"HomeConfigDir", GlobalSource::kHomeConfig}),
    [](const auto& info) { return std::string(info.param.name); });

// The plain folder never gets a .git, and the temporary directory must not lie inside a repository
// either, or the walker could find one above it.
TEST(Walk, OutsideARepositoryOnlyDotIgnoreCounts) {
  TempDir temp;
  const fs::path plain = temp / "plain";
  make_fixture(plain);
  // The oracle: git in a copy whose .gitignore files are gone, with .ignore as its only rules.
  const fs::path shadow = temp / "shadow";
  make_fixture(shadow);
  for (const char* f : {".gitignore", "sub/.gitignore", "sub/deeper/.gitignore"})
    fs::remove(shadow / f);
  fs::create_directories(temp / "home");
  const std::vector<std::string> env = {"-u", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM=1",
                                        "HOME=" + (temp / "home").string(), "git"};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> full = env;
    full.insert(full.end(), args.begin(), args.end());
    return full;
  };
  // Only the copy becomes a repository, since ls-files needs one. Without --exclude-standard git
  // reads just the file named by --exclude-from.
  run_ok(shadow, with({"init", "-q"}));
  const auto expected = sorted_without_skipped(split_nul(run_ok(
      shadow, with({"ls-files", "-z", "-o", "--exclude-from=" + (shadow / ".ignore").string()}))));

  GitEnvironment git;
  git.home = temp / "home";
  temp.write("home/.config/git/ignore", "a.txt\n");  // global rules need a repository too
  const auto walked = walk_files(plain, git);
  EXPECT_EQ(sorted_without_skipped(walked.paths), expected);
  // debug.log is excluded inside the repository, so finding it here shows that .gitignore was not
  // read; the missing s.scratch shows that .ignore was.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), "debug.log"), 1);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), "a.txt"), 1);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), "s.scratch"), 0);
}

TEST(Walk, NeverLeavesTheRootThroughALinkAndLoopsEnd) {
  TempDir temp;
  temp.write("outside/secret.txt", "s");
  temp.write("root/in.txt", "i");
  temp.write("root/dir/deep.txt", "d");
  fs::create_directory_symlink(temp / "outside", temp / "root/escape");
  fs::create_directory_symlink(temp / "root", temp / "root/dir/loop");
  // The relative target resolves to the link itself, so following it could never reach a file.
  fs::create_directory_symlink("self", temp / "root/self");
  fs::create_symlink(temp / "outside/secret.txt", temp / "root/secret-link");

  std::vector<std::pair<std::string, EntryType>> seen;
  // Calls the walk directly because the entry types and the directories matter here, which
  // walk_files drops.
  walk(
      temp / "root", {},
      [&](const WalkEntry& e) {
        seen.emplace_back(std::string(e.relative), e.type);
        return true;
      },
      [](const WalkError&) { return true; });
  std::sort(seen.begin(), seen.end());
  // Links appear as entries of their own with nothing below them: no "escape/secret.txt" and no
  // "dir/loop/in.txt". The root itself is not reported.
  const std::vector<std::pair<std::string, EntryType>> expected = {
      {"dir", EntryType::kDirectory},    {"dir/deep.txt", EntryType::kFile},
      {"dir/loop", EntryType::kSymlink}, {"escape", EntryType::kSymlink},
      {"in.txt", EntryType::kFile},      {"secret-link", EntryType::kSymlink},
      {"self", EntryType::kSymlink}};
  EXPECT_EQ(seen, expected);
}

TEST(Walk, FilterDropsEntriesAndPrunesDirectories) {
  TempDir temp;
  temp.write("keep/a.txt", "a");
  temp.write("drop/b.txt", "b");
  temp.write("drop/inner/c.txt", "c");
  temp.write("drop.txt", "d");
  std::vector<std::string> judged;
  // Records each entry before judging it, so the list also shows what the walker never asked
  // about.
  const auto walked = walk_files(temp.path(), {}, [&](const WalkEntry& e) {
    judged.emplace_back(e.relative);
    return !e.name.starts_with("drop");
  });
  EXPECT_EQ(walked.paths, std::vector<std::string>{"keep/a.txt"});
  std::sort(judged.begin(), judged.end());
  // Neither drop/b.txt nor drop/inner is here: refusing a directory ends the descent, and the
  // filter is not called for its contents.
  EXPECT_EQ(judged, (std::vector<std::string>{"drop", "drop.txt", "keep", "keep/a.txt"}));
}

TEST(Walk, MissingRootIsAnError) {
  TempDir temp;
  const auto walked = walk_files(temp / "missing", {});
  EXPECT_TRUE(walked.paths.empty());
  // The failure arrives through the error callback, as the path followed by the system's message
  // and number, and no entry is reported.
  EXPECT_EQ(walked.errors, std::vector<std::string>{(temp / "missing").string() +
                                                    ": No such file or directory (os error 2)"});
}

TEST(Walk, UnreadableDirectoryIsReportedAndTheWalkGoesOn) {
  TempDir temp;
  temp.write("closed/x.txt", "x");
  temp.write("open/y.txt", "y");
  ::chmod((temp / "closed").c_str(), 0);
  // Root can read the directory despite mode 0, so no error would arise to test. The mode is
  // restored before skipping, so that the directory can be emptied on cleanup.
  if (::access((temp / "closed").c_str(), R_OK) == 0) {
    ::chmod((temp / "closed").c_str(), 0700);
    GTEST_SKIP() << "this user reads directories without permission (root)";
  }
  // The mode is put back right after the walk and before the checks, so cleanup works even when
  // they fail.
  const auto walked = walk_files(temp.path(), {});
  ::chmod((temp / "closed").c_str(), 0700);
  EXPECT_EQ(walked.paths, std::vector<std::string>{"open/y.txt"});
  EXPECT_EQ(walked.errors, std::vector<std::string>{(temp / "closed").string() +
                                                    ": Permission denied (os error 13)"});
}

}  // namespace
}  // namespace korvane::walk
