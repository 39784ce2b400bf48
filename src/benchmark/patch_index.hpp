#pragma once

// The patch's own view of the repository: a scratch folder, a copy of the index that the patch
// step changes instead of the repository's own, and where git keeps the repository's files.

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "benchmark/git_command.hpp"

namespace korvane::benchmark {

// Where git keeps what the patch step reads, all absolute.
struct RepositoryPaths {
  std::string object_format;  // "sha1" or "sha256"
  std::filesystem::path top;  // the work tree's top
  std::filesystem::path index;
  std::filesystem::path objects;
  std::filesystem::path config;
  std::filesystem::path info_attributes;
};

// One git call. Errors: those of Git::output, or "git diff failed: unexpected answer from git
// rev-parse".
tl::expected<RepositoryPaths, std::string> repository_paths(const Git& git,
                                                            const std::filesystem::path& repo);

// The id of the tree without entries, in a repository of `object_format`.
std::string empty_tree_id(std::string_view object_format);

// A temporary directory removed with its contents when the value goes; its path is empty when
// none could be made.
class PatchScratch {
 public:
  PatchScratch();
  ~PatchScratch();
  PatchScratch(const PatchScratch&) = delete;
  PatchScratch& operator=(const PatchScratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates or replaces `path` with exactly `bytes`. Errors: "git diff failed: cannot write
// {path}: {os error}".
tl::expected<void, std::string> write_scratch_file(const std::filesystem::path& path,
                                                   std::string_view bytes);

// A copy of the repository's index in a scratch folder; every call runs git on the copy. Paths
// are relative to the run's directory `repo`.
class PatchIndex {
 public:
  // The copy keeps the original's time: git trusts an entry's stat data only when the entry is
  // older than its index, so a newer copy would hide a same-size rewrite made in the second the
  // index was written. A repository without an index gets none.
  static tl::expected<PatchIndex, std::string> copy(const Git& git, std::filesystem::path repo,
                                                    const std::filesystem::path& original,
                                                    const std::filesystem::path& scratch);

  // GIT_INDEX_FILE for git calls that are to read the copy.
  const Git::Env& env() const { return env_; }

  // Compares every entry with the work tree as it is: an entry the repository marks
  // assume-unchanged (as core.ignoreStat marks every added file) is looked at again and loses
  // the mark. Skip-worktree entries keep theirs, so a file a sparse checkout left out is not a
  // deletion.
  tl::expected<void, std::string> see_work_tree() const;

  // The names the copy lists (each once) and the untracked, not ignored files, both over
  // work_pathspec().
  struct Listing {
    std::vector<std::string> tracked;
    std::vector<std::string> untracked;
  };
  tl::expected<Listing, std::string> list() const;

  // Adds `paths` as intent-to-add entries, so that the diff shows them as new files. A path
  // that is gone by then is dropped and returned, not an error: commands may still have been
  // changing the tree when it was listed.
  tl::expected<std::vector<std::string>, std::string> add_new(std::vector<std::string> paths) const;

  // Removes the entries of `paths` from the copy; the files stay.
  tl::expected<void, std::string> remove(const std::vector<std::string>& paths) const;

 private:
  PatchIndex(const Git& git, std::filesystem::path repo, std::filesystem::path scratch,
             Git::Env env)
      : git_(git), repo_(std::move(repo)), scratch_(std::move(scratch)), env_(std::move(env)) {}

  // A file of NUL-terminated names for --pathspec-from-file.
  tl::expected<std::filesystem::path, std::string> names_file(
      const std::vector<std::string>& paths) const;

  Git git_;
  std::filesystem::path repo_;
  std::filesystem::path scratch_;
  Git::Env env_;
  mutable int files_made_ = 0;
};

}  // namespace korvane::benchmark
