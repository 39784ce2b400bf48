#pragma once

// FIFOs, sockets and devices in the work tree: git can neither hash one nor list one, and a
// patch cannot carry one.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "patch/patch_index.hpp"
#include "patch/run_base.hpp"
#include "patch/work_tree.hpp"

namespace korvane::patch {

// Whether a file time is at or after `since`, within the margin of a clock that may lag the one
// the start was read from by a tick: what the run made or changed never passes for older.
bool stamped_since(const struct timespec& stamp, std::chrono::system_clock::time_point since);

// Whether a file time is after `since`, with no margin: a file written before the start never
// passes for newer, while one written in the tick after it may (the file system's clock lags by
// up to a tick; a run's tools act a model's answer later).
bool written_after(const struct timespec& stamp, std::chrono::system_clock::time_point since);

struct NonRegularFiles {
  // Where an entry of the copy is: git would fail the whole diff on one.
  std::vector<std::string> in_place;
  // Made since the run's start where the copy has no entry, and not ignored.
  std::vector<std::string> fresh;
};

// Looks in the folders of `changed` (files that differ from their entries), in those holding a
// path of `listing`, or holding such folders, that changed since the run's start (making or
// removing an entry stamps its folder), and below them in the folders made or changed since
// then that git lists nothing in and does not ignore (one dialogue with git over what it ignores
// among them, whatever their number and depth, only when there are such folders or new special
// files), by each folder's entries' types: one read of a folder, a look at each folder and
// special file, none at a regular file. No link is followed. Paths relative to `repo`, sorted.
NonRegularFiles find_non_regular_files(const Git& git, const std::filesystem::path& repo,
                                       const WorkTree& tree, const PatchIndex::Listing& listing,
                                       const std::vector<std::string>& changed,
                                       const RunBase& base);

}  // namespace korvane::patch
