#pragma once

// Tracked files the patch deletes that went where no listing of new files finds them: to a path
// git ignores (new, or ignored already at the start, at any depth below an ignored folder), or
// into the program's own folder. Their content would leave the work without a word, so such
// files are named.

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "patch/git.hpp"
#include "patch/left_out.hpp"
#include "patch/patch_index.hpp"
#include "patch/run_base.hpp"
#include "patch/work_tree.hpp"

namespace korvane::patch {

// Where the search looks, and what it compares with.
struct MoveSearch {
  const Git& git;
  const std::filesystem::path& repo;
  const WorkTree& tree;
  const RunBase& base;
  const PatchIndex& index;  // the patch's copy: its ignore rules, as the patch saw the tree
  const RepositoryPaths& repository;
  const std::string& base_tree;
};

// The files git ignores, new or stamped since the start, or new in kOwnFilesDir, that hold a file
// of `patch`'s deletions: that file itself (its identity when the run started: a move, however it
// was edited in place since), its bytes (a copy, or a move the file system could not keep), or,
// failing both, the file among them that git would pair with it as a rename (git's similarity,
// 50 % or more, text with text and binary with binary) and that holds at least half of the
// deleted file's own content: what neither tracked files still in the tree near it nor other
// deleted files hold too (a licence header, a template). A file as close to such a tracked file, or
// to one of its own name, is that file's copy (a build's, a backup's), not the deleted file. Within
// a dependency folder such as `node_modules`, where packages bring licenses and boilerplate like
// every project's, only files born since the start that bear no boilerplate name count, and where
// more than a few were born below one such folder (an install), only those named as a deleted file
// was. Symbolic links count as files. Empty files identify nothing. Deletions the run staged
// (`git rm`; not in `tracked`) were meant.
// Costs a look at each ignored file stamped since the start, and reads those whose size may pair
// with a deleted file's (a binary one only to its first bytes, unless a binary file was deleted),
// and a few tracked files per folder that lost files: never deletions times files. Folders
// ignored at the start are walked whole only while some deletion has not been found elsewhere.
tl::expected<std::vector<LeftOut>, std::string> moves_out_of_sight(
    const MoveSearch& search, const std::string& patch, const std::vector<std::string>& tracked);

}  // namespace korvane::patch
