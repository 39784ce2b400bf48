#include "patch/take_patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "patch/binary_pass.hpp"
#include "patch/diff_pass.hpp"
#include "patch/moves.hpp"
#include "patch/new_files.hpp"
#include "patch/non_regular_files.hpp"
#include "patch/patch_index.hpp"
#include "patch/patch_sections.hpp"
#include "patch/work_tree.hpp"

namespace korvane::patch {
namespace {

namespace fs = std::filesystem;

// A file or a link at `path`, reached through no link: what a start commit's file may have
// become. A path beyond a link is gone as a file, as git holds it.
bool file_or_link(const WorkTree& tree, const std::string& path) {
  const auto info = tree.look(path);
  return info && (S_ISREG(info->st_mode) || S_ISLNK(info->st_mode));
}

// Files untracked or ignored when the run began are not its work, even when staged; once
// committed they are.
tl::expected<void, std::string> keep_out_start_files(const Git& git, const fs::path& repo,
                                                     const WorkTree& tree, const RunBase& base,
                                                     const PatchIndex& index,
                                                     const std::vector<std::string>& tracked,
                                                     std::vector<LeftOut>& left_out) {
  std::vector<std::string> staged;
  for (const auto& path : tracked) {
    if (there_at_start(base, path)) staged.push_back(path);
  }
  if (staged.empty()) return {};
  std::set<std::string> committed;
  auto head = git.run(repo, {"ls-tree", "-r", "-z", "--name-only", "HEAD"});
  if (!head) return tl::unexpected(std::move(head.error()));
  // No HEAD yet: nothing was committed.
  if (head->status.code == 0) {
    for (auto& path : split_nul(head->out.bytes)) committed.insert(std::move(path));
  }
  std::erase_if(staged, [&](const std::string& path) { return committed.contains(path); });
  for (const auto& path : staged) {
    if (changed_since_start(tree, base, path))
      left_out.push_back({path, LeftOutReason::kThereAtStart});
  }
  return index.remove(staged);
}

// A FIFO, socket or device where a tracked file was cannot be hashed: git would fail the whole
// diff. The tracked file leaves the copy, so the patch deletes it as the run did.
tl::expected<void, std::string> delete_replaced_files(const PatchIndex& index,
                                                      std::vector<std::string> replaced,
                                                      std::vector<LeftOut>& left_out) {
  if (auto removed = index.remove(replaced); !removed) return removed;
  for (auto& path : replaced) {
    left_out.push_back({std::move(path), LeftOutReason::kNotAFileInPlace});
  }
  return {};
}

// A file of the base commit that the tree still holds is the run's tree, whatever the index
// says of it now (unstaged, ignored since): those of `paths` that are files or links go back
// into the copy. One that is gone stays a deletion, and so does one whose place a directory or a
// FIFO took. Whether any went back.
tl::expected<bool, std::string> restore_start_commit_files(const WorkTree& tree,
                                                           const PatchIndex& index,
                                                           std::vector<std::string> paths) {
  std::erase_if(paths, [&](const std::string& path) { return !file_or_link(tree, path); });
  if (paths.empty()) return false;
  auto added = index.add(std::move(paths), /*force=*/true);
  if (!added) return tl::unexpected(std::move(added.error()));
  return true;
}

// The files the patch deletes, or moves away, under the run's directory (relative to it): a
// start commit's file among them that the tree holds was lost by the copy.
std::vector<std::string> deleted_files(const std::string& patch, std::string_view prefix) {
  std::vector<std::string> deleted;
  // Most patches delete and move nothing: they need not be read file by file.
  if (patch.find("\ndeleted file mode ") == std::string::npos &&
      patch.find("\nrename from ") == std::string::npos) {
    return deleted;
  }
  for (const auto& section : split_patch(patch)) {
    const bool moved = !section.new_path.empty() && section.new_path != section.old_path;
    if ((section.deleted || moved) && section.old_path.starts_with(prefix)) {
      deleted.push_back(section.old_path.substr(prefix.size()));
    }
  }
  return deleted;
}

// The new files of the run into the index copy, and what stays out, with the reason; gives the
// new files of the patch.
tl::expected<std::vector<std::string>, std::string> add_new_files(
    const Git& git, const fs::path& repo, const WorkTree& tree, const RunBase& base,
    const std::vector<std::string>& tool_paths, const PatchIndex& index,
    const std::vector<std::string>& untracked, const std::string& base_tree,
    const std::string& object_format, std::vector<LeftOut>& left_out) {
  NewFileChoice choice = choose_new_files(repo, tree, untracked, base, tool_paths);
  left_out.insert(left_out.end(), std::make_move_iterator(choice.left_out.begin()),
                  std::make_move_iterator(choice.left_out.end()));
  std::vector<std::string> adding = std::move(choice.entering);
  std::set<std::string> pending;
  if (!choice.unless_paired.empty()) {
    auto copies =
        copies_of_tracked(git, repo, tree, base_tree, choice.unless_paired, object_format);
    if (!copies) return tl::unexpected(std::move(copies.error()));
    for (auto& path : choice.unless_paired) {
      if (!copies->contains(path)) pending.insert(path);
      adding.push_back(std::move(path));
    }
  }
  auto added = index.add(adding);
  if (!added) return tl::unexpected(std::move(added.error()));
  std::set<std::string> out;
  for (auto [paths, reason] : {std::pair{&added->gone, LeftOutReason::kGone},
                               std::pair{&added->refused, LeftOutReason::kRefused}}) {
    for (auto& path : *paths) {
      pending.erase(path);
      out.insert(path);
      left_out.push_back({std::move(path), reason});
    }
  }
  if (!pending.empty()) {
    // A pending file stays only where git pairs it with a deleted file, as the patch will: a
    // start commit's file that the copy lost but the tree holds is no deletion.
    auto missing = index.missing_from(base_tree);
    if (!missing) return tl::unexpected(std::move(missing.error()));
    if (auto restored = restore_start_commit_files(tree, index, std::move(*missing)); !restored) {
      return tl::unexpected(std::move(restored.error()));
    }
    auto pairs =
        git.output(repo, diff_args(pairing_options(), base_tree, work_pathspec()), index.env());
    if (!pairs) return tl::unexpected(std::move(pairs.error()));
    std::vector<std::string> unpaired;
    const auto fields = split_nul(*pairs);
    for (std::size_t i = 0; i + 1 < fields.size();) {
      const char status = fields[i].empty() ? '?' : fields[i][0];
      const std::size_t names = status == 'R' || status == 'C' ? 2 : 1;
      if (status == 'A' && pending.contains(fields[i + 1])) unpaired.push_back(fields[i + 1]);
      i += 1 + names;
    }
    if (auto removed = index.remove(unpaired); !removed) {
      return tl::unexpected(std::move(removed.error()));
    }
    for (auto& path : unpaired) {
      out.insert(path);
      left_out.push_back({std::move(path), LeftOutReason::kNotSmallText});
    }
  }
  std::erase_if(adding, [&](const std::string& path) { return out.contains(path); });
  return adding;
}

// The program's own folder never enters the patch, but a file the start commit holds there is
// the repository's content: a change to one is named. The program's files that the run staged
// are not.
tl::expected<void, std::string> name_own_folder_changes(const Git& git, const fs::path& repo,
                                                        const PatchIndex& index,
                                                        const std::string& base_tree,
                                                        std::vector<LeftOut>& left_out) {
  auto changed =
      git.output(repo,
                 {"diff", "--name-only", "-z", "--no-renames", "--diff-filter=a", "-O/dev/null",
                  "--no-ext-diff", "--no-textconv", "--relative", base_tree, "--", kOwnFilesDir},
                 index.env());
  if (!changed) return tl::unexpected(std::move(changed.error()));
  for (auto& path : split_nul(*changed)) {
    if (!path.empty()) left_out.push_back({std::move(path), LeftOutReason::kOwnFolder});
  }
  return {};
}

// git stamps the files it reads a part of the repository from with the time, to keep them from
// expiring: the shared part of a split index, the object files holding the trees it computes
// when it expands a sparse index (a pack, or loose objects), and the empty blob that `add -N`
// stores, which git finds in the repository through the copy's alternates. The patch step only
// reads them: their times go back to what they were when the value goes.
class KeptTimes {
 public:
  explicit KeptTimes(const RepositoryPaths& repository) {
    note(repository.index.parent_path(), "sharedindex.");
    note(repository.objects / "pack", "pack-");
    const std::string empty_blob = git_blob_id("", repository.object_format);
    note_file(repository.objects / empty_blob.substr(0, 2) / empty_blob.substr(2));
    if (sparse(repository.index)) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(repository.objects, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
            std::isxdigit(static_cast<unsigned char>(name[1]))) {
          note(entry.path(), "");
        }
      }
    }
  }
  ~KeptTimes() {
    for (const auto& [path, times] : kept_) {
      struct stat now {};
      if (::lstat(path.c_str(), &now) != 0) continue;
      if (now.st_mtim.tv_sec == times[1].tv_sec && now.st_mtim.tv_nsec == times[1].tv_nsec) {
        continue;
      }
      ::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
    }
  }
  KeptTimes(const KeptTimes&) = delete;
  KeptTimes& operator=(const KeptTimes&) = delete;

 private:
  // Whether the index holds folders as entries: its extension "sdir" says so.
  static bool sparse(const fs::path& index) {
    struct stat info {};
    if (::lstat(index.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    auto bytes = read_regular(index, static_cast<std::uintmax_t>(info.st_size));
    return bytes && bytes->find("sdir") != std::string::npos;
  }

  void note(const fs::path& folder, std::string_view prefix) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().filename().string().starts_with(prefix)) note_file(entry.path());
    }
  }

  void note_file(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    kept_.emplace_back(file, std::array<struct timespec, 2>{info.st_atim, info.st_mtim});
  }

  std::vector<std::pair<fs::path, std::array<struct timespec, 2>>> kept_;
};

}  // namespace

tl::expected<RunPatch, std::string> take_patch(const fs::path& repo, const RunBase& base,
                                               const std::vector<std::string>& tool_paths,
                                               const Git& git) {
  auto repository = repository_paths(git, repo);
  if (!repository) return tl::unexpected(std::move(repository.error()));
  const std::string base_tree = base.commit.value_or(empty_tree_id(repository->object_format));
  const KeptTimes kept_times(*repository);
  PatchScratch scratch;
  if (scratch.path().empty()) return tl::unexpected(scratch.error());

  auto tree = WorkTree::open(repo);
  if (!tree) return tl::unexpected(std::move(tree.error()));
  auto index = PatchIndex::copy(git, repo, *repository, scratch.path());
  if (!index) return tl::unexpected(std::move(index.error()));
  auto listing = index->list();
  if (!listing) return tl::unexpected(std::move(listing.error()));
  std::vector<std::string> present_skipped;
  for (const auto& path : listing->skip_worktree) {
    if (tree->look(path)) present_skipped.push_back(path);
  }
  auto differing = index->see_work_tree(present_skipped, listing->assume_unchanged);
  if (!differing) return tl::unexpected(std::move(differing.error()));

  RunPatch out;
  NonRegularFiles specials = find_non_regular_files(git, repo, *tree, *listing, *differing, base);
  if (auto deleted = delete_replaced_files(*index, std::move(specials.in_place), out.left_out);
      !deleted) {
    return tl::unexpected(std::move(deleted.error()));
  }
  if (auto kept =
          keep_out_start_files(git, repo, *tree, base, *index, listing->tracked, out.left_out);
      !kept) {
    return tl::unexpected(std::move(kept.error()));
  }
  auto added = add_new_files(git, repo, *tree, base, tool_paths, *index, listing->untracked,
                             base_tree, repository->object_format, out.left_out);
  if (!added) return tl::unexpected(std::move(added.error()));
  for (auto& path : specials.fresh)
    out.left_out.push_back({std::move(path), LeftOutReason::kNotAFile});

  const BinaryPassContext binary{git, repo, *repository, *index, base_tree, scratch.path()};
  differing->insert(differing->end(), added->begin(), added->end());
  std::optional<DiffPass> early;
  auto text_pass = [&]() -> tl::expected<std::string, std::string> {
    auto text = DiffPass::start(git, repo, diff_args(patch_options(), base_tree, work_pathspec()),
                                index->env(), scratch.path() / "patch");
    if (!text) return tl::unexpected(std::move(text.error()));
    early = start_binary_pass_early(binary, *differing);
    return std::move(*text).finish();
  };
  auto patch = text_pass();
  if (!patch) return tl::unexpected(std::move(patch.error()));
  // Rare: the copy lost a start commit's file (unstaged, ignored since) that the tree holds, and
  // only the patch shows it, as a deletion. Asking git for such files every time would cost a
  // walk of the whole start tree.
  auto restored =
      restore_start_commit_files(*tree, *index, deleted_files(*patch, repository->prefix));
  if (!restored) return tl::unexpected(std::move(restored.error()));
  if (*restored) {
    early.reset();
    patch = text_pass();
    if (!patch) return tl::unexpected(std::move(patch.error()));
  }
  const MoveSearch search{git, repo, *tree, base, *index, *repository, base_tree};
  auto moves = moves_out_of_sight(search, *patch, listing->tracked);
  if (!moves) return tl::unexpected(std::move(moves.error()));
  out.left_out.insert(out.left_out.end(), std::make_move_iterator(moves->begin()),
                      std::make_move_iterator(moves->end()));
  // A file the start commit holds there may have been unstaged since.
  if (!listing->own_tracked.empty() || tree->look(kOwnFilesDir)) {
    if (auto named = name_own_folder_changes(git, repo, *index, base_tree, out.left_out); !named) {
      return tl::unexpected(std::move(named.error()));
    }
  }
  auto whole = with_binary_patches(binary, std::move(*patch), std::move(early),
                                   listing->tracked.size(), out.left_out);
  if (!whole) return tl::unexpected(std::move(whole.error()));
  out.patch = std::move(*whole);

  std::set<std::string> changed;
  for (const auto& section : split_patch(out.patch)) {
    for (const auto* path : {&section.old_path, &section.new_path}) {
      if (!path->empty()) changed.insert(*path);
    }
    if (section.moved_submodule) {
      out.left_out.push_back({section.new_path, LeftOutReason::kSubmoduleCommits});
    }
    if (section.dirty_submodule) {
      out.left_out.push_back({section.new_path, LeftOutReason::kSubmoduleChanges});
    }
  }
  out.changed_paths.assign(changed.begin(), changed.end());
  std::stable_sort(out.left_out.begin(), out.left_out.end(),
                   [](const LeftOut& a, const LeftOut& b) { return a.path < b.path; });
  return out;
}

}  // namespace korvane::patch
