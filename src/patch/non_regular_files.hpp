#pragma once

// FIFOs, sockets and devices in the work tree: git can neither hash one nor list one, and a
// patch cannot carry one.

#include <filesystem>
#include <string>
#include <vector>

#include "patch/patch_index.hpp"
#include "patch/run_base.hpp"

namespace korvane::patch {

struct NonRegularFiles {
  // Where an entry of the copy is: git would fail the whole diff on one.
  std::vector<std::string> in_place;
  // Made since the run's start where the copy has no entry; the ignore rules not yet asked.
  std::vector<std::string> fresh;
};

// Looks in the folders of `changed` (files that differ from their entries) and in those holding
// a path of `listing` that changed since the run's start (making or removing an entry stamps its
// folder), by each folder's entries' types: one read of a folder, no look at each file. Paths
// relative to `repo`, sorted. One in a folder that holds nothing else git lists is not found.
NonRegularFiles find_non_regular_files(const std::filesystem::path& repo,
                                       const PatchIndex::Listing& listing,
                                       const std::vector<std::string>& changed,
                                       const RunBase& base);

}  // namespace korvane::patch
