/*
 * Makes the run's patch by arranging a copy of the index and letting git diff the base tree
 * against the work tree through it. The order matters: the copy takes in the work tree, files from
 * before the run are removed, new files are added, and only then is the patch taken. Sections that
 * are not UTF-8 are then replaced from a second diff. The lists of changed paths and dirty
 * submodules are read from the finished patch, and the first step that fails ends the whole with
 * its error.
 */
#include "benchmark/git_diff.hpp"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "benchmark/binary_marking.hpp"
#include "benchmark/git_path.hpp"
#include "benchmark/patch_index.hpp"
#include "benchmark/patch_sections.hpp"
#include "files/file_io.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"
#include "text/utf8.hpp"

namespace korvane::benchmark {
namespace {

namespace fs = std::filesystem;

// Past this many bytes of names the binary pass diffs everything again instead of naming files
// on its command line.
constexpr std::size_t kMaxNamedBytes = 256 << 10;

// With one tree and no --cached, git compares that tree with the work tree. The pathspec begins
// with "--" and so has to stay at the end.
std::vector<std::string> diff_args(const std::vector<std::string>& options,
                                   const std::string& base_tree,
                                   const std::vector<std::string>& pathspec) {
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(base_tree);
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  return args;
}

// A patch may be many megabytes: git writes it to a file whose size then sizes the one buffer it
// is read into, where a pipe would grow a buffer piece by piece, copying it each time.
tl::expected<std::string, std::string> run_diff(const Git& git, const fs::path& cwd,
                                                std::vector<std::string> args,
                                                const Git::Env& env, const fs::path& scratch) {
  // Both diff passes write to this same name. The second may overwrite it because the first patch
  // is already in memory by then.
  const fs::path patch_file = scratch / "patch";
  // --output belongs to the diff subcommand and must follow it. "diff" is normally at index 0, so
  // the option goes in at 1; behind a leading --literal-pathspecs it goes in at 2. args must not
  // be empty.
  args.insert(args.begin() + 1 + (args.front() == "--literal-pathspecs" ? 1 : 0),
              "--output=" + patch_file.string());
  auto ran = git.output(cwd, std::move(args), env);
  if (!ran) return ran;
  const int fd = ::open(patch_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected("git diff failed: " + process::os_error_text(errno));
  const process::Fd owned(fd);
  auto bytes = files::read_fd(fd);
  if (!bytes) return tl::unexpected("git diff failed: " + bytes.error());
  return bytes;
}

// Files untracked or ignored when the run began are not its work, even when staged; once
// committed they are.
tl::expected<void, std::string> keep_out_start_files(const Git& git, const fs::path& repo,
                                                     const RunBase& base, const PatchIndex& index,
                                                     const std::vector<std::string>& tracked) {
  std::vector<std::string> staged;
  for (const auto& path : tracked) {
    if (there_at_start(base, path)) staged.push_back(path);
  }
  // With no candidates the ls-tree call is saved and the index copy stays as it is.
  if (staged.empty()) return {};
  std::set<std::string> committed;
  // run() rather than output(), because ls-tree exits with an error when there is no HEAD, and
  // that is an expected state here.
  auto head = git.run(repo, {"ls-tree", "-r", "-z", "--name-only", "HEAD"});
  if (!head) return tl::unexpected(std::move(head.error()));
  // No HEAD yet: nothing was committed.
  if (head->status.code == 0) {
    for (auto& path : split_nul(head->out.bytes)) committed.insert(std::move(path));
  }
  // What is left was there at the start and is still not in HEAD, so it leaves the index copy; a
  // file committed since then keeps its entry.
  std::erase_if(staged, [&](const std::string& path) { return committed.contains(path); });
  return index.remove(staged);
}

// The new files of the run into the index copy; what stays out, with the reason.
tl::expected<std::vector<LeftOut>, std::string> add_new_files(
    const Git& git, const fs::path& repo, const RunBase& base,
    const std::vector<std::string>& tool_paths, const PatchIndex& index,
    const std::vector<std::string>& untracked, const std::string& base_tree,
    const std::string& object_format) {
  NewFileChoice choice = choose_new_files(repo, untracked, base, tool_paths);
  std::vector<LeftOut> left_out = std::move(choice.left_out);
  std::vector<std::string> adding = std::move(choice.entering);
  // Files that may stay only if git pairs them with a deleted file. They enter the index copy
  // provisionally, because git can pair only what it finds there.
  std::set<std::string> pending;
  if (!choice.unless_paired.empty()) {
    auto copies = copies_of_tracked(git, repo, base_tree, choice.unless_paired, object_format);
    if (!copies) return tl::unexpected(std::move(copies.error()));
    for (auto& path : choice.unless_paired) {
      // A copy of tracked content enters for good, so it is not pending. The path must be looked
      // up before the next line moves it away.
      if (!copies->contains(path)) pending.insert(path);
      adding.push_back(std::move(path));
    }
  }
  auto gone = index.add_new(std::move(adding));
  if (!gone) return tl::unexpected(std::move(gone.error()));
  for (auto& path : *gone) {
    // A file that is gone already has its reason; leaving it in pending could get it listed a
    // second time below. The erase has to precede the move.
    pending.erase(path);
    left_out.push_back({std::move(path), LeftOutReason::kGone});
  }
  if (!pending.empty()) {
    // A pending file stays only where git pairs it with a deleted file, as the patch will.
    auto pairs = git.output(repo, diff_args(pairing_options(), base_tree, work_pathspec()),
                            index.env());
    if (!pairs) return tl::unexpected(std::move(pairs.error()));
    std::vector<std::string> unpaired;
    const auto fields = split_nul(*pairs);
    // Each record is a status and then one path, or two for a rename or copy. For the fields A,
    // new.bin, R100, old.txt, moved.txt the index goes 0, 2, 5: new.bin is an addition, and the
    // rename's two names are stepped over together. The bound keeps fields[i + 1] in range.
    for (std::size_t i = 0; i + 1 < fields.size();) {
      const char status = fields[i].empty() ? '?' : fields[i][0];
      const std::size_t names = status == 'R' || status == 'C' ? 2 : 1;
      // Status A means git found no partner for the file. A pending file that is the new name of a
      // rename does not match here and stays in.
      if (status == 'A' && pending.contains(fields[i + 1])) unpaired.push_back(fields[i + 1]);
      i += 1 + names;
    }
    // Removal comes before the loop below, which moves the paths out of unpaired.
    if (auto removed = index.remove(unpaired); !removed) {
      return tl::unexpected(std::move(removed.error()));
    }
    for (auto& path : unpaired) left_out.push_back({std::move(path), LeftOutReason::kNotSmallText});
  }
  std::sort(left_out.begin(), left_out.end(),
            [](const LeftOut& a, const LeftOut& b) { return a.path < b.path; });
  return left_out;
}

using SectionKey = std::pair<std::string, std::string>;

// The patch with every section that is not UTF-8 text given again as a binary patch.
tl::expected<std::string, std::string> with_binary_patches(
    const Git& git, const fs::path& repo, const RepositoryPaths& repository,
    const PatchIndex& index, const std::string& base_tree, const fs::path& scratch,
    std::string patch) {
  // Sections whose text is valid UTF-8 are later copied from this first patch unchanged; only the
  // others are looked up in the second one.
  const auto sections = split_patch(patch);
  const auto paths = non_utf8_paths(sections);
  if (paths.empty()) return patch;
  auto env = binary_marking_git_dir(repository, scratch, paths, index.env());
  if (!env) return tl::unexpected(std::move(env.error()));
  std::size_t named_bytes = 0;
  for (const auto& path : paths) named_bytes += path.size();
  tl::expected<std::string, std::string> again;
  // The limit is 262144 bytes, itself included. 2000 paths of 100 bytes are named one by one; 3000
  // such paths come to 300000 bytes, and the whole pathspec is diffed again.
  if (named_bytes <= kMaxNamedBytes) {
    std::vector<std::string> named = {"--"};
    named.insert(named.end(), paths.begin(), paths.end());
    auto args = diff_args(patch_options(), base_tree, named);
    // File names are not patterns: without this a name such as "a*.bin" would match other files
    // too. It is an option of git itself, so it goes before "diff".
    args.insert(args.begin(), "--literal-pathspecs");
    // Runs at the top of the work tree, because the patch's paths are relative to it
    // (--no-relative) and a pathspec is resolved from the working directory.
    again = run_diff(git, repository.top, std::move(args), *env, scratch);
  } else {
    again = run_diff(git, repo, diff_args(patch_options(), base_tree, work_pathspec()), *env,
                     scratch);
  }
  if (!again) return again;
  // The key is the pair of old and new names, so a rename is found only if the second diff pairs
  // the same two files. The values are views: again and redone must stay alive until out is built.
  std::map<SectionKey, std::string_view> binary;
  const auto redone = split_patch(*again);
  for (const auto& section : redone) binary[{section.old_path, section.new_path}] = section.text;
  std::string out;
  // Only a first guess at the size: a binary section may be longer than the one it replaces, and
  // out then grows.
  out.reserve(patch.size());
  for (const auto& section : sections) {
    std::string_view text = section.text;
    if (!quorl::text::is_valid_utf8(text)) {
      const auto found = binary.find({section.old_path, section.new_path});
      if (found == binary.end() || !quorl::text::is_valid_utf8(found->second)) {
        // Replacing the bytes would corrupt the file wherever the patch is applied.
        return tl::unexpected("git diff failed: the change of " +
                              git_quoted(section.new_path.empty() ? section.old_path
                                                                  : section.new_path) +
                              " is not UTF-8 text and git would not give it as a binary patch");
      }
      text = found->second;
    }
    out.append(text);
  }
  return out;
}

}  // namespace

// Each step returns its error at once, so a caller gets either a complete RunPatch or none.
tl::expected<RunPatch, std::string> git_diff(const fs::path& repo, const RunBase& base,
                                             const std::vector<std::string>& tool_paths,
                                             const Git& git) {
  auto repository = repository_paths(git, repo);
  if (!repository) return tl::unexpected(std::move(repository.error()));
  // Without a base commit the diff starts from the empty tree, so every file in it shows as added.
  // That tree's id depends on the repository's hash, hence the object format.
  const std::string base_tree = base.commit.value_or(empty_tree_id(repository->object_format));
  // Declared before index, so it is destroyed after it. The patch file is written here as well,
  // and the directory is needed until the last diff has been read.
  PatchScratch scratch;
  if (scratch.path().empty()) {
    return tl::unexpected(std::string("git diff failed: no temporary directory"));
  }

  auto index = PatchIndex::copy(git, repo, repository->index, scratch.path());
  if (!index) return tl::unexpected(std::move(index.error()));
  if (auto seen = index->see_work_tree(); !seen) return tl::unexpected(std::move(seen.error()));
  auto listing = index->list();
  if (!listing) return tl::unexpected(std::move(listing.error()));
  if (auto kept = keep_out_start_files(git, repo, base, *index, listing->tracked); !kept) {
    return tl::unexpected(std::move(kept.error()));
  }

  RunPatch out;
  auto left_out = add_new_files(git, repo, base, tool_paths, *index, listing->untracked,
                                base_tree, repository->object_format);
  if (!left_out) return tl::unexpected(std::move(left_out.error()));
  out.left_out = std::move(*left_out);

  auto patch = run_diff(git, repo, diff_args(patch_options(), base_tree, work_pathspec()),
                        index->env(), scratch.path());
  if (!patch) return tl::unexpected(std::move(patch.error()));
  auto whole = with_binary_patches(git, repo, *repository, *index, base_tree, scratch.path(),
                                   std::move(*patch));
  if (!whole) return tl::unexpected(std::move(whole.error()));
  out.patch = std::move(*whole);

  // The set sorts the paths and drops repeats. A rename from a to b adds both names; an empty
  // name, where a section has no old or no new side, is skipped.
  std::set<std::string> changed;
  for (const auto& section : split_patch(out.patch)) {
    for (const auto* path : {&section.old_path, &section.new_path}) {
      if (!path->empty()) changed.insert(*path);
    }
    if (section.dirty_submodule) out.dirty_submodules.push_back(section.new_path);
  }
  out.changed_paths.assign(changed.begin(), changed.end());
  return out;
}

}  // namespace korvane::benchmark
