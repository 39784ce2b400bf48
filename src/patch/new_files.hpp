#pragma once

// Which files that are new since the run's start count as its work.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "patch/git.hpp"
#include "patch/left_out.hpp"
#include "patch/run_base.hpp"
#include "patch/work_tree.hpp"

namespace korvane::patch {

// A new file larger than this counts as the run's work by its content alone only when it is a
// copy or a move of tracked content, or the file tools made it.
inline constexpr std::uintmax_t kMaxNewTextBytes = 1 << 20;

struct NewFileChoice {
  // In the patch: made by the file tools, symbolic links, UTF-8 text of at most
  // kMaxNewTextBytes without NUL.
  std::vector<std::string> entering;
  // Regular files that enter only when their content is that of a file tracked at the start (a
  // copy) or git pairs them as a rename of a tracked file the run deleted.
  std::vector<std::string> unless_paired;
  std::vector<LeftOut> left_out;
};

// Sorts `untracked_now` (untracked, not ignored files, relative to `repo`): names untracked or
// ignored at the start are not the run's, and those written since are named;
// `tool_paths` are paths as the file tools received them.
// Each file is judged by what a look and an open through `tree` find, so a name that went away
// in between is left out as gone.
NewFileChoice choose_new_files(const std::filesystem::path& repo, const WorkTree& tree,
                               const std::vector<std::string>& untracked_now, const RunBase& base,
                               const std::vector<std::string>& tool_paths);

// Whether `path` (relative to `tree`'s directory), a file that was there at the start, was
// written since.
bool changed_since_start(const WorkTree& tree, const RunBase& base, const std::string& path);

// The file's bytes up to `limit` (one more byte is read, so a larger file shows as such), or
// none when it cannot be opened as a regular file without following a link.
std::optional<std::string> read_regular(const std::filesystem::path& path, std::uintmax_t limit);

// The git blob id of `content` in a repository of `object_format` ("sha1" or "sha256").
std::string git_blob_id(std::string_view content, std::string_view object_format);

// Those of `candidates` (relative to `repo`, read through `work_tree`) whose bytes are those of a
// blob anywhere in `tree`: copies and moves of files tracked at the start. One git call lists the
// tree; only candidates of a size some blob has are read.
tl::expected<std::set<std::string>, std::string> copies_of_tracked(
    const Git& git, const std::filesystem::path& repo, const WorkTree& work_tree,
    const std::string& tree, const std::vector<std::string>& candidates,
    std::string_view object_format);

}  // namespace korvane::patch
