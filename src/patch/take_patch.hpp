#pragma once

// The patch step: the run's work as one patch against where the run started.

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "patch/git.hpp"
#include "patch/left_out.hpp"
#include "patch/run_base.hpp"

namespace korvane::patch {

struct RunPatch {
  std::string patch;
  // Every path the patch touches, old and new names of a rename alike, relative to the top of
  // the work tree, sorted, each once.
  std::vector<std::string> changed_paths;
  // What the tree holds and the patch does not carry, sorted by path.
  std::vector<LeftOut> left_out;
};

// The run's work as one patch: `git diff` with patch_options() from the base commit (the empty
// tree in a repository without one) to the work tree over work_pathspec() in `repo`, read
// through a copy of the index. Nothing is written into the repository's git directory, and the
// times git stamps on the files it reads there (a split index's shared part, the objects of a
// sparse index's trees) are set back. The steps:
//  - the copy sees the work tree as it is (PatchIndex::see_work_tree), skip-worktree entries
//    whose files are present and assume-unchanged entries included;
//  - a file of the base commit that is still in the tree is in it, ignored or not, staged or
//    not;
//  - files untracked or ignored at the start stay out, staged or not, unless committed since;
//  - new files enter as choose_new_files sorts them: copies of tracked content and files git
//    pairs as renames of deleted tracked files enter too, whatever their size or type; a name
//    git will not hold stays out;
//  - the program's own files (kOwnFilesDir) never enter; a change to a file the start commit
//    holds there is named;
//  - a file git ignores, new since the start or stamped since then, or one new in kOwnFilesDir,
//    that holds the bytes of a deleted file the index still tracks, most of its own content
//    (moves_out_of_sight), or that is that file itself (its inode, however it was edited
//    since), is named: the tracked file moved out of the patch's sight. Empty files identify
//    nothing and are never named so;
//  - no link is followed: a path beyond one is gone as a file;
//  - changes that are not UTF-8 are given as binary patches whatever the repository's
//    attributes say (binary_pass_env), so the patch applies byte for byte; a symbolic link
//    whose target is not UTF-8 stays out;
//  - submodules with commits or changes of their own are named: the patch carries neither.
// The number of git calls does not grow with the number of files. Errors: those of the git
// calls, which name the failing command, and of the scratch files; "the change of {path} is not
// UTF-8 text and git would not give it as a binary patch".
tl::expected<RunPatch, std::string> take_patch(const std::filesystem::path& repo,
                                               const RunBase& base = {},
                                               const std::vector<std::string>& tool_paths = {},
                                               const Git& git = Git());

}  // namespace korvane::patch
