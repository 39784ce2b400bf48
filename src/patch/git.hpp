#pragma once

// Git as a run drives it, from the run's start to its patch. Git is a tool of ours, not the
// repository's: whatever the repository's or the user's settings say, its output keeps one form
// and reads the tree as this file system holds it, and it runs no program the repository names
// through fsmonitor or hooks. The settings and environment that make it so live in git.cpp, and
// every call goes through `Git`. Clean filters stay: they define what the repository holds. Every
// call runs under a time limit and the run's stop token, so a filter that hangs cannot hold the
// run, and the call's whole process group ends with it.

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "process/dialogue.hpp"
#include "process/run.hpp"
#include "process/started_run.hpp"

namespace korvane::patch {

inline constexpr std::chrono::milliseconds kGitTimeLimit = std::chrono::seconds(120);

// Where the run's own files live, inside the project; never part of its work.
inline constexpr const char* kOwnFilesDir = ".korvaneos";

// git's variables that tell it where a repository is, its index and its objects (those `git
// rev-parse --local-env-vars` lists, configuration given through the environment among them).
// `repo_path` names the repository: the program drops them from its environment at the start,
// and no call of `Git` inherits them.
const std::vector<std::string>& repository_locating_variables();
// Removes repository_locating_variables() from the program's environment, so that the agent's
// commands and the language servers find repo_path's repository as git does. For the program's
// entry, before any thread starts: it changes the environment every thread reads.
void drop_repository_locating_variables();

// The options after "diff" that make the run's patch, before its base commit.
const std::vector<std::string>& patch_options();
// The same for the pass that gives changes again as binary patches: every changed file on its
// own (no renames), so that the pass cannot pair files otherwise than the patch did.
const std::vector<std::string>& binary_patch_options();
// The options after "diff" that list each change's status and names, renames paired as in the
// patch, paths relative to the run's directory.
const std::vector<std::string>& pairing_options();
// The pathspec of every listing of the run's work: the run's directory without kOwnFilesDir.
const std::vector<std::string>& work_pathspec();
// Whether `path` (relative to the run's directory) is kOwnFilesDir or lies below it.
bool own_file(std::string_view path);

// The fields of a listing that ends each with `end_of_field`, the empty one after the last end
// left out.
std::vector<std::string> split_fields(std::string_view text, char end_of_field);
// The fields of a NUL-separated listing (`-z`).
std::vector<std::string> split_nul(std::string_view text);

// `paths` in groups small enough to follow a call's other arguments on its command line, for the
// commands that take no list of names from a file.
std::vector<std::vector<std::string>> path_batches(const std::vector<std::string>& paths);

class Git {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  explicit Git(std::stop_token stop = {}, std::chrono::milliseconds limit = kGitTimeLimit)
      : stop_(std::move(stop)), limit_(limit) {}

  // `git {fixed settings} {args}` in `cwd`, with the fixed environment and then `env` on top of
  // ours, less the program's own settings, repository_locating_variables(), the variables that
  // reshape a diff or a pathspec, and git's test switches (GIT_TEST_*).
  process::Command command(const std::filesystem::path& cwd, std::vector<std::string> args,
                           Env env = {}) const;

  // The call run to its end, or the reason it did not, naming git's command ({step}: "diff",
  // "update-index", ...): "git {step} failed: {os error}", "git {step} failed: git did not
  // finish within {limit}" (its processes are ended), "git {step} failed: stopped". A call that
  // ran and failed is left to the caller.
  tl::expected<process::RunOutput, std::string> run(const std::filesystem::path& cwd,
                                                    std::vector<std::string> args,
                                                    Env env = {}) const;
  // The call started, to be collected by `finish`; or "git {step} failed: {os error}".
  tl::expected<process::StartedRun, std::string> start(const std::filesystem::path& cwd,
                                                       const std::vector<std::string>& args,
                                                       Env env = {}) const;
  // A call started earlier with `args`, collected the same way; the limit counts from here.
  tl::expected<process::RunOutput, std::string> finish(process::StartedRun started,
                                                       const std::vector<std::string>& args) const;

  // A call kept running to answer batches of questions on its standard input (`check-ignore
  // --stdin`), every exchange within the call's time limit counted from here; or "git {step}
  // failed: {os error}".
  tl::expected<process::Dialogue, std::string> dialogue(const std::filesystem::path& cwd,
                                                        const std::vector<std::string>& args,
                                                        Env env = {}) const;

  // Standard output of a call that exited with success; otherwise its failure as `run` gives
  // it, or "git {step} failed with status {status}\n{stderr}".
  tl::expected<std::string, std::string> output(const std::filesystem::path& cwd,
                                                std::vector<std::string> args, Env env = {}) const;

  // The failure of a call that ran and exited with `status`, as `output` words it.
  static std::string status_failure(const std::vector<std::string>& args,
                                    const process::RunOutput& ran);
  // A call that could not run to its end, as `run` words it.
  std::string failure(const std::vector<std::string>& args, const process::Error& error) const;

  // The same calls with another time limit.
  Git with_limit(std::chrono::milliseconds limit) const { return Git(stop_, limit); }

 private:
  std::stop_token stop_;
  std::chrono::milliseconds limit_;
};

}  // namespace korvane::patch
