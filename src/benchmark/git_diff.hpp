#pragma once

// The patch step: the run's work as one patch against where the run started.

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "benchmark/git_command.hpp"
#include "benchmark/new_files.hpp"
#include "benchmark/run_base.hpp"

namespace korvane::benchmark {

struct RunPatch {
  std::string patch;
  // Every path the patch touches, old and new names of a rename alike, relative to the top of
  // the work tree, sorted, each once.
  std::vector<std::string> changed_paths;
  // New files that stay out of the patch, sorted by path.
  std::vector<LeftOut> left_out;
  // Submodules (relative to the top) with changes not committed inside them, which a patch
  // cannot carry.
  std::vector<std::string> dirty_submodules;
};

// The run's work as one patch: `git diff` with patch_options() from the base commit (the empty
// tree in a repository without one) to the work tree over work_pathspec() in `repo`, read
// through a copy of the index (the repository itself is never changed). The steps:
//  - the copy sees the work tree as it is (PatchIndex::see_work_tree);
//  - files untracked or ignored at the start stay out, staged or not, unless committed since;
//  - new files enter as choose_new_files sorts them: copies of tracked content and files git
//    pairs as renames of deleted tracked files enter too, whatever their size or type;
//  - the program's own files (kOwnFilesDir) never enter;
//  - files whose change is not UTF-8 are given as binary patches whatever the repository's
//    attributes say (binary_marking_git_dir), so the patch applies byte for byte.
// The number of git calls does not grow with the number of files. Errors: those of Git::output;
// "git diff failed: no temporary directory"; "git diff failed: the change of {path} is not
// UTF-8 text and git would not give it as a binary patch".
tl::expected<RunPatch, std::string> git_diff(const std::filesystem::path& repo,
                                             const RunBase& base = {},
                                             const std::vector<std::string>& tool_paths = {},
                                             const Git& git = Git());

}  // namespace korvane::benchmark
