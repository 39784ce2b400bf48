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

namespace korvane::patch {

// Whether a file time is at or after `since`, within the margin of a clock that may lag the one
// the start was read from by a tick: what the run made or changed never passes for older.
bool stamped_since(const struct timespec& stamp, std::chrono::system_clock::time_point since);

struct NonRegularFiles {
  // Where an entry of the copy is: git would fail the whole diff on one.
  std::vector<std::string> in_place;
  // Made since the run's start where the copy has no entry; the ignore rules not yet asked.
  std::vector<std::string> fresh;
};

// Looks in the folders of `changed` (files that differ from their entries), in those holding a
// path of `listing`, or holding such folders, that changed since the run's start (making or
// removing an entry stamps its folder), and below them in the folders made or changed since
// then that git lists nothing in and does not ignore (one listing of what git ignores below
// them, whatever their number and depth, only when there are such folders), by each folder's
// entries' types: one read of a folder, a look at each folder and special file, none at a
// regular file. Paths relative to `repo`, sorted.
NonRegularFiles find_non_regular_files(const Git& git, const std::filesystem::path& repo,
                                       const PatchIndex::Listing& listing,
                                       const std::vector<std::string>& changed,
                                       const RunBase& base);

}  // namespace korvane::patch
