#pragma once

// One `git diff` of the patch step, started now and read later, so that two passes can run side
// by side. A patch may be many megabytes: git writes it to a scratch file whose size then sizes
// the one buffer it is read into, where a pipe would grow a buffer piece by piece.

#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "patch/git.hpp"
#include "process/started_run.hpp"

namespace korvane::patch {

// "diff", `options`, `base_tree`, then `pathspec`.
std::vector<std::string> diff_args(const std::vector<std::string>& options,
                                   const std::string& base_tree,
                                   const std::vector<std::string>& pathspec);

class DiffPass {
 public:
  // Starts git with `args` (holding "diff") writing its patch to `output`. Errors: those of
  // starting git, "git diff failed: {os error}".
  static tl::expected<DiffPass, std::string> start(const Git& git, const std::filesystem::path& cwd,
                                                   std::vector<std::string> args,
                                                   const Git::Env& env,
                                                   std::filesystem::path output);

  // The patch, once git is done; its failure as Git::output words it, or "cannot read the patch
  // git wrote to {path}: {error}". Dropped unfinished, git's processes are ended.
  tl::expected<std::string, std::string> finish() &&;

 private:
  DiffPass(const Git& git, std::vector<std::string> args, process::StartedRun started,
           std::filesystem::path output)
      : git_(git),
        args_(std::move(args)),
        started_(std::move(started)),
        output_(std::move(output)) {}

  Git git_;
  std::vector<std::string> args_;
  std::optional<process::StartedRun> started_;
  std::filesystem::path output_;
};

// A pass started and finished at once.
tl::expected<std::string, std::string> run_diff(const Git& git, const std::filesystem::path& cwd,
                                                std::vector<std::string> args, const Git::Env& env,
                                                std::filesystem::path output);

}  // namespace korvane::patch
