#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "process/started_run.hpp"

namespace korvane::benchmark {

// Where a run started: the commit HEAD named (none in a repository without a commit, or outside
// a repository) and the untracked, not ignored files then, relative to the run's directory.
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
// `base()`'s answer.
class RunBaseReader {
 public:
  explicit RunBaseReader(std::filesystem::path repo);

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
  bool evident_ = false;
  bool started_ = false;
  std::optional<process::StartedRun> head_git_;
  std::optional<process::StartedRun> untracked_git_;
  std::optional<WorkTreeHead> head_;
};

// RunBaseReader(repo).base().
RunBase record_run_base(const std::filesystem::path& repo);

struct RunPatch {
  std::string patch;
  // Every path the patch touches, old and new names of a rename alike, relative to the top of
  // the work tree, as `git diff --name-only -z --no-renames` gives them.
  std::vector<std::string> changed_paths;
};

// The run's work as one patch, `git diff --binary <base commit>` in `repo`, read through a
// temporary copy of the index (the repository's own index is never changed) in which the files
// the run's file tools created are added with intent-to-add. So committed, staged and unstaged
// changes of tracked files, files added to the index, and the files of `tool_paths` (as the
// tools received them) that are untracked now but were not at the start all appear; other
// untracked files do not. Without a base commit the patch is the working tree against that
// index. Files whose diff is not valid UTF-8 are given as git binary patches, so the patch
// applies byte for byte.
// Errors: "git diff failed: {os error}" when git cannot run, "git diff failed with status
// {status}\n{stderr}" when it fails.
tl::expected<RunPatch, std::string> git_diff(const std::filesystem::path& repo,
                                             const RunBase& base = {},
                                             const std::vector<std::string>& tool_paths = {});

}  // namespace korvane::benchmark
