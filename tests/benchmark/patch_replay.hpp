#pragma once

// The proof that a patch holds a run's work: applied to a fresh clone of the commit the run
// started from, it gives the tree the run left, file by file (content, executable bit, and
// whether it is a file or a symbolic link).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli_fixture.hpp"

namespace korvane::benchmark::testing {

struct TreeEntry {
  char type = 'f';  // 'f' a regular file, 'l' a symbolic link
  bool executable = false;
  std::string bytes;  // the content, or the link's target
  bool operator==(const TreeEntry&) const = default;
};

inline bool skipped_path(const std::string& path, const std::vector<std::string>& skip) {
  for (const auto& s : skip) {
    if (path == s || path.starts_with(s.ends_with('/') ? s : s + "/")) return true;
  }
  return path == ".git" || path.starts_with(".git/");
}

// The files and links below `root`; `.git` and the paths in `skip` (each a file or a folder)
// aside.
inline std::map<std::string, TreeEntry> tree_of(const fs::path& root,
                                                const std::vector<std::string>& skip) {
  std::map<std::string, TreeEntry> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().lexically_relative(root).generic_string();
    if (skipped_path(path, skip)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[path] = {'l', false, fs::read_symlink(it->path()).string()};
    } else if (fs::is_regular_file(status)) {
      tree[path] = {'f', (status.permissions() & fs::perms::owner_exec) != fs::perms::none,
                    read_file(it->path())};
    }
  }
  return tree;
}

// `patch` applied with `git apply --binary` to a fresh clone of `repo` at `start` (a new empty
// repository when there is no start commit), made in `scratch`/replay; git's error text, or
// empty when it applied.
inline std::string replay_patch(const fs::path& scratch, const fs::path& repo,
                                const std::optional<std::string>& start, const std::string& patch) {
  const fs::path fresh = scratch / "replay";
  fs::remove_all(fresh);
  if (start) {
    run_ok("git", {"clone", "-q", "--no-checkout", repo.string(), fresh.string()}, scratch);
    run_ok("git", {"checkout", "-q", "--detach", *start}, fresh);
  } else {
    fs::create_directories(fresh);
    run_ok("git", {"init", "-q"}, fresh);
  }
  // git apply refuses an empty patch; it changes nothing.
  if (patch.empty()) return "";
  write_file(scratch / "replay.patch", patch);
  auto applied = process::run(
      process::Command{"git", {"apply", "--binary", (scratch / "replay.patch").string()}, fresh});
  if (!applied) return applied.error().to_string();
  return applied->status.code == 0 ? "" : applied->err.bytes + " ";
}

// What differs between the tree the run left and the tree after the patch, one line a path:
// "missing after the patch: {path}", "differs after the patch: {path}", "only after the patch:
// {path}", in path order.
inline std::vector<std::pair<std::string, std::string>> tree_differences(
    const std::map<std::string, TreeEntry>& want, const std::map<std::string, TreeEntry>& got) {
  std::vector<std::pair<std::string, std::string>> differences;
  for (const auto& [path, entry] : want) {
    const auto found = got.find(path);
    if (found == got.end()) {
      differences.push_back({path, "missing after the patch: " + path});
    } else if (!(found->second == entry)) {
      differences.push_back({path, "differs after the patch: " + path});
    }
  }
  for (const auto& [path, entry] : got) {
    if (!want.contains(path)) differences.push_back({path, "only after the patch: " + path});
  }
  std::sort(differences.begin(), differences.end());
  return differences;
}

// The check itself: the patch applies to the start commit and gives the run's tree, `skip`
// aside on both sides (files that are not the run's work, or that a fresh clone holds and the
// run's sparse tree does not).
inline void expect_patch_gives_tree(const fs::path& scratch, const fs::path& repo,
                                    const std::optional<std::string>& start,
                                    const std::string& patch,
                                    const std::vector<std::string>& skip = {}) {
  ASSERT_EQ(replay_patch(scratch, repo, start, patch), "") << patch.substr(0, 4000);
  std::string differences;
  for (const auto& [path, line] :
       tree_differences(tree_of(repo, skip), tree_of(scratch / "replay", skip))) {
    differences += line + "\n";
  }
  EXPECT_EQ(differences, "") << patch.substr(0, 4000);
}

}  // namespace korvane::benchmark::testing
