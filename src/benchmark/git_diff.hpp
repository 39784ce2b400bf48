#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "benchmark/git_command.hpp"
#include "process/started_run.hpp"

namespace korvane::benchmark {

// A new file larger than this counts as the run's work only when the file tools made it.
inline constexpr std::uintmax_t kMaxNewTextBytes = 1 << 20;

// Where a run started: the commit HEAD named (none in a repository without a commit, or outside
// a repository) and the untracked, not ignored files then, relative to the run's directory (the
// program's own files aside).
struct RunBase {
  std::optional<std::string> commit;
  std::set<std::string> untracked;
};

// Whether a directory lies inside a git work tree, and the commit HEAD names there.
struct WorkTreeHead {
  bool inside = false;
  std::optional<std::string> commit;
};

// The run's start, asked of git. When the directory is evidently the top of a work tree (a
// `.git` directory with a HEAD file, it and the directory owned by this user, no GIT_DIR or
// GIT_WORK_TREE to send git elsewhere), git is asked only at `start()`, so that its processes do
// not slow the first request; otherwise they start at construction and run while the caller
// loads the provider row and the shell. Nothing may change the directory between `start()` and
// `base()`'s answer. Every call goes through `git`.
class RunBaseReader {
 public:
  explicit RunBaseReader(std::filesystem::path repo, Git git = Git());

  // Starts git's calls unless they have started.
  void start();

  // The run's directory must exist and lie inside a git work tree, or the run could only fail
  // after it: "repo_path {path} does not exist", "repo_path {path} is not a directory",
  // "repo_path {path} is not inside a git work tree". Git's own answer is left to
  // `confirm_work_tree` when the directory is evidently a work tree's top.
  tl::expected<void, std::string> check_work_tree();

  // The same checks with git's answer always waited for.
  tl::expected<void, std::string> confirm_work_tree();

  // Never fails: what git cannot tell is left empty, and the patch step reports the failure.
  RunBase base();

 private:
  const WorkTreeHead& head();
  tl::expected<void, std::string> check_directory() const;

  std::filesystem::path repo_;
  Git git_;
  bool evident_ = false;
  bool started_ = false;
  std::optional<process::StartedRun> head_git_;
  std::optional<process::StartedRun> untracked_git_;
  std::optional<WorkTreeHead> head_;
};

// RunBaseReader(repo, git).base().
RunBase record_run_base(const std::filesystem::path& repo, const Git& git = Git());

struct RunPatch {
  std::string patch;
  // Every path the patch touches, old and new names of a rename alike, relative to the top of
  // the work tree, as `git diff --name-only -z --no-renames` gives them.
  std::vector<std::string> changed_paths;
  // New files that stay out of the patch, relative to the run's directory, in git's order.
  std::vector<std::string> left_out;
};

// The run's work as one patch, `git diff` with patch_options() from the base commit over
// work_pathspec() in `repo`, read through a temporary copy of the index (the repository's own
// index is never changed). It holds the changes of tracked files (committed, staged or not),
// files added to the index, and every file that is new since the start (untracked and not
// ignored now, not untracked then) when the file tools made it (`tool_paths`, as the tools
// received them; empty files included) or it is UTF-8 text without NUL of at most
// kMaxNewTextBytes. Other new files (bytecode, built binaries, large outputs) are listed in
// `left_out`. The program's own files (kOwnFilesDir) never enter, whatever was staged. Without a
// base commit the patch is the working tree against that index. Files whose diff is not valid
// UTF-8 are given as git binary patches, so the patch applies byte for byte.
// Errors: those of Git::output.
tl::expected<RunPatch, std::string> git_diff(const std::filesystem::path& repo,
                                             const RunBase& base = {},
                                             const std::vector<std::string>& tool_paths = {},
                                             const Git& git = Git());

}  // namespace korvane::benchmark
