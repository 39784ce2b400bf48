#pragma once

// The patch's own view of the repository: a scratch folder, a copy of the index that the patch
// step changes instead of the repository's own, and where git keeps the repository's files.
// Nothing the patch step does writes into the repository's git directory: the copy's objects
// (the empty blob of a new file) go to an object folder of the patch's own that reads the
// repository's objects through alternates.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "patch/git.hpp"

namespace korvane::patch {

// Where git keeps what the patch step reads, all absolute.
struct RepositoryPaths {
  std::string object_format;  // "sha1" or "sha256"
  std::filesystem::path top;  // the work tree's top
  std::string prefix;         // the run's directory below `top`: "" or "dir/sub/"
  std::filesystem::path index;
  std::filesystem::path objects;
  std::filesystem::path info_attributes;
};

// One git call. Errors: those of Git::output, or "git rev-parse gave an answer the patch step
// cannot read".
tl::expected<RepositoryPaths, std::string> repository_paths(const Git& git,
                                                            const std::filesystem::path& repo);

// The id of the tree without entries, in a repository of `object_format`.
std::string empty_tree_id(std::string_view object_format);

// A temporary directory removed with its contents when the value goes; its path is empty when
// none could be made, and `error()` says why.
class PatchScratch {
 public:
  PatchScratch();
  ~PatchScratch();
  PatchScratch(const PatchScratch&) = delete;
  PatchScratch& operator=(const PatchScratch&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // "cannot make the patch's scratch folder: no temporary directory: {error}", or
  // "cannot make the patch's scratch folder in {dir}: {os error}"
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::string error_;
};

// Creates or replaces `path` with exactly `bytes`. Errors: "cannot write the patch's scratch file
// {path}: {os error}".
tl::expected<void, std::string> write_scratch_file(const std::filesystem::path& path,
                                                   std::string_view bytes);

// A copy of the repository's index in a scratch folder; every call runs git on the copy. Paths
// are relative to the run's directory `repo`.
class PatchIndex {
 public:
  // The copy keeps the original's time: git trusts an entry's stat data only when the entry is
  // older than its index, so a newer copy would hide a same-size rewrite made in the second the
  // index was written. A repository without an index gets none. Makes the patch's own git
  // directory in `scratch` with its object folder.
  static tl::expected<PatchIndex, std::string> copy(const Git& git, std::filesystem::path repo,
                                                    const RepositoryPaths& repository,
                                                    const std::filesystem::path& scratch);

  // GIT_INDEX_FILE and GIT_OBJECT_DIRECTORY for git calls that are to read the copy.
  const Git::Env& env() const { return env_; }
  // The patch's own git directory, whose object folder env() names.
  std::filesystem::path git_dir() const { return scratch_ / kGitDirName; }

  // The names the copy lists (each once), those of them marked skip-worktree or assume-unchanged,
  // and the untracked, not ignored files, all over work_pathspec(); apart, the names it lists
  // below kOwnFilesDir, whose changes the patch never carries.
  struct Listing {
    std::vector<std::string> tracked;
    std::vector<std::string> skip_worktree;
    std::vector<std::string> assume_unchanged;
    std::vector<std::string> untracked;
    std::vector<std::string> own_tracked;
  };
  tl::expected<Listing, std::string> list() const;

  // Compares every entry with the work tree as it is: the entries of `assumed` (those the
  // repository marks assume-unchanged, as core.ignoreStat marks every added file) lose the mark,
  // so that an edit or a deletion of their files shows; the entries of `present` lose their
  // skip-worktree mark, so that their files are compared like any other. Other skip-worktree
  // entries keep theirs, so that a file a sparse checkout left out is not a deletion. The copy is
  // written whole, never split. Gives the entries whose files now differ from them in content or
  // type (deleted files aside), as the comparison names them.
  tl::expected<std::vector<std::string>, std::string> see_work_tree(
      const std::vector<std::string>& present, const std::vector<std::string>& assumed) const;

  // Those of `tree`'s files that the copy does not list.
  tl::expected<std::vector<std::string>, std::string> missing_from(const std::string& tree) const;

  // Adds `paths` as intent-to-add entries, so that the diff shows their content in the tree;
  // with `force`, also paths that git ignores. Outside the sparse-checkout cone too.
  struct Added {
    // Gone by then, which is no error: commands may still have been changing the tree when it
    // was listed.
    std::vector<std::string> gone;
    // Refused by git (a name it will not hold, such as `git~1`).
    std::vector<std::string> refused;
  };
  tl::expected<Added, std::string> add(std::vector<std::string> paths, bool force = false) const;

  // Removes the entries of `paths` from the copy; the files stay.
  tl::expected<void, std::string> remove(const std::vector<std::string>& paths) const;

 private:
  static constexpr const char* kGitDirName = "git";

  PatchIndex(const Git& git, std::filesystem::path repo, std::string prefix,
             std::filesystem::path scratch, Git::Env env)
      : git_(git),
        repo_(std::move(repo)),
        prefix_(std::move(prefix)),
        scratch_(std::move(scratch)),
        env_(std::move(env)) {}

  // A file of NUL-terminated names for --pathspec-from-file.
  tl::expected<std::filesystem::path, std::string> names_file(
      const std::vector<std::string>& paths) const;

  Git git_;
  std::filesystem::path repo_;
  std::string prefix_;
  std::filesystem::path scratch_;
  Git::Env env_;
  mutable int files_made_ = 0;
};

}  // namespace korvane::patch
