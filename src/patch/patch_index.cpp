#include "patch/patch_index.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <utility>

#include "patch/git_path.hpp"
#include "patch/work_tree.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"

namespace korvane::patch {
namespace {

namespace fs = std::filesystem;

// Names that commands still changing the tree may remove between listing and adding.
constexpr int kAddAttempts = 3;

std::vector<std::string> existing(const WorkTree& tree, std::vector<std::string> paths,
                                  std::vector<std::string>& gone) {
  std::vector<std::string> kept;
  for (auto& path : paths) {
    if (tree.look(path)) {
      kept.push_back(std::move(path));
    } else {
      gone.push_back(std::move(path));
    }
  }
  return kept;
}

std::vector<std::string> with_pathspec(std::vector<std::string> args) {
  const auto& pathspec = work_pathspec();
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  return args;
}

}  // namespace

tl::expected<RepositoryPaths, std::string> repository_paths(const Git& git, const fs::path& repo) {
  auto answer = git.output(
      repo, {"rev-parse", "--show-object-format", "--show-toplevel", "--show-prefix", "--git-path",
             "index", "--git-path", "objects", "--git-path", "info/attributes"});
  if (!answer) return tl::unexpected(std::move(answer.error()));
  const std::vector<std::string> lines = split_fields(*answer, '\n');
  if (lines.size() != 6) {
    return tl::unexpected("git rev-parse gave an answer the patch step cannot read: " +
                          git_quoted(*answer));
  }
  std::error_code ec;
  const fs::path base = fs::absolute(repo, ec);
  auto absolute = [&](const std::string& path) {
    return fs::path(path).is_absolute() ? fs::path(path) : base / path;
  };
  return RepositoryPaths{lines[0],           absolute(lines[1]), lines[2],
                         absolute(lines[3]), absolute(lines[4]), absolute(lines[5])};
}

std::string empty_tree_id(std::string_view object_format) {
  if (object_format == "sha256") {
    return "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";
  }
  return "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
}

PatchScratch::PatchScratch() {
  // Absolute: git runs in the repository, where a relative TMPDIR names another folder.
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) {
    error_ = "cannot make the patch's scratch folder: no temporary directory: " + ec.message();
    return;
  }
  std::string tmpl = fs::absolute(tmp / "korvane-patch-XXXXXX", ec).string();
  if (ec) {
    error_ = "cannot make the patch's scratch folder in " + tmp.string() + ": " + ec.message();
    return;
  }
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "cannot make the patch's scratch folder in " + tmp.string() + ": " +
             process::os_error_text(errno);
    return;
  }
  path_ = tmpl;
}

PatchScratch::~PatchScratch() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

tl::expected<void, std::string> write_scratch_file(const fs::path& path, std::string_view bytes) {
  auto failed = [&](int error) {
    return tl::unexpected("cannot write the patch's scratch file " + path.string() + ": " +
                          process::os_error_text(error));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  process::Fd owned(fd);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(owned.release()) != 0) return failed(errno);
  return {};
}

tl::expected<PatchIndex, std::string> PatchIndex::copy(const Git& git, fs::path repo,
                                                       const RepositoryPaths& repository,
                                                       const fs::path& scratch) {
  const fs::path objects = scratch / kGitDirName / "objects";
  std::error_code ec;
  fs::create_directories(objects / "info", ec);
  if (ec) {
    return tl::unexpected("cannot make the patch's scratch folder " + objects.string() + ": " +
                          ec.message());
  }
  if (auto written = write_scratch_file(objects / "info" / "alternates",
                                        git_quoted(repository.objects.string()) + "\n");
      !written) {
    return tl::unexpected(std::move(written.error()));
  }
  const fs::path copy = scratch / "index";
  if (fs::exists(repository.index, ec)) {
    fs::copy_file(repository.index, copy, ec);
    if (!ec) fs::last_write_time(copy, fs::last_write_time(repository.index, ec), ec);
  }
  if (ec) {
    return tl::unexpected("cannot copy the index " + repository.index.string() + ": " +
                          ec.message());
  }
  return PatchIndex(
      git, std::move(repo), repository.prefix, scratch,
      {{"GIT_INDEX_FILE", copy.string()}, {"GIT_OBJECT_DIRECTORY", objects.string()}});
}

tl::expected<std::vector<std::string>, std::string> PatchIndex::see_work_tree(
    const std::vector<std::string>& present, const std::vector<std::string>& assumed) const {
  // A refresh leaves the assume-unchanged mark of a deleted file, and the diff then trusts the
  // entry: only clearing the mark shows the deletion.
  for (const auto& [paths, flag] :
       {std::pair{&present, "--no-skip-worktree"}, std::pair{&assumed, "--no-assume-unchanged"}}) {
    for (auto& batch : path_batches(*paths)) {
      std::vector<std::string> args = {"update-index", "-q", flag, "--"};
      args.insert(args.end(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
      if (auto cleared = git_.output(repo_, std::move(args), env_); !cleared) {
        return tl::unexpected(std::move(cleared.error()));
      }
    }
  }
  // Best effort beyond the call itself: an entry it cannot refresh is compared by the diff.
  // --no-split-index writes a split copy whole, so that the binary pass, whose git directory
  // holds no shared index, can read it. Without -q the call names, one a line, each entry whose
  // file differs from it after all (a deleted one aside, with --ignore-missing), and exits with
  // status 1 when there is one.
  auto ran = git_.run(
      repo_,
      {"update-index", "--unmerged", "--ignore-missing", "--no-split-index", "--really-refresh"},
      env_);
  if (!ran) return tl::unexpected(std::move(ran.error()));
  // "{path}: needs update", the path from the top of the work tree as the index holds it; one
  // with a line feed in its name cannot be read, and is only compared by the diff.
  constexpr std::string_view kNeedsUpdate = ": needs update";
  std::vector<std::string> changed;
  std::string_view rest = ran->out.bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.ends_with(kNeedsUpdate) || !line.starts_with(prefix_)) continue;
    line.remove_suffix(kNeedsUpdate.size());
    changed.emplace_back(line.substr(prefix_.size()));
  }
  return changed;
}

tl::expected<PatchIndex::Listing, std::string> PatchIndex::list() const {
  // The program's own folder too: the one listing tells whether the repository tracks files
  // there.
  auto listed = git_.output(
      repo_, {"ls-files", "-z", "-v", "--cached", "--others", "--exclude-standard", "--", "."},
      env_);
  if (!listed) return tl::unexpected(std::move(listed.error()));
  Listing listing;
  std::string last;
  for (auto& entry : split_nul(*listed)) {
    // "<tag> <path>", the tag in lower case for an assume-unchanged entry; an unmerged path
    // comes once per stage.
    if (entry.size() < 3) continue;
    std::string path = entry.substr(2);
    const char tag = entry[0];
    if (tag == '?') {
      if (!own_file(path)) listing.untracked.push_back(std::move(path));
    } else if (path != last) {
      last = path;
      if (tag == 'S' || tag == 's') listing.skip_worktree.push_back(path);
      if (std::islower(static_cast<unsigned char>(tag))) listing.assume_unchanged.push_back(path);
      (own_file(path) ? listing.own_tracked : listing.tracked).push_back(std::move(path));
    }
  }
  return listing;
}

tl::expected<std::vector<std::string>, std::string> PatchIndex::missing_from(
    const std::string& tree) const {
  auto listed = git_.output(
      repo_,
      with_pathspec({"diff-index", "--cached", "-z", "--name-only", "--no-renames",
                     "--diff-filter=D", "--relative", "--ignore-submodules=none", tree}),
      env_);
  if (!listed) return tl::unexpected(std::move(listed.error()));
  return split_nul(*listed);
}

tl::expected<fs::path, std::string> PatchIndex::names_file(
    const std::vector<std::string>& paths) const {
  std::string names;
  for (const auto& path : paths) names.append(path).push_back('\0');
  const fs::path file = scratch_ / ("names-" + std::to_string(++files_made_));
  if (auto written = write_scratch_file(file, names); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return file;
}

tl::expected<PatchIndex::Added, std::string> PatchIndex::add(std::vector<std::string> paths,
                                                             bool force) const {
  Added added;
  auto tree = WorkTree::open(repo_);
  if (!tree) return tl::unexpected(std::move(tree.error()));
  for (int attempt = 1;; ++attempt) {
    paths = existing(*tree, std::move(paths), added.gone);
    if (paths.empty()) return added;
    auto names = names_file(paths);
    if (!names) return tl::unexpected(std::move(names.error()));
    std::vector<std::string> args = {"--literal-pathspecs", "add", "-N", "--sparse",
                                     "--ignore-errors"};
    if (force) args.push_back("-f");
    args.insert(args.end(), {"--pathspec-from-file=" + names->string(), "--pathspec-file-nul"});
    auto ran = git_.run(repo_, args, env_);
    if (!ran) return tl::unexpected(std::move(ran.error()));
    if (ran->status.code == 0) return added;
    if (ran->status.code == 1) {
      // Some names were refused and the others added: the copy tells which.
      auto listed = git_.output(repo_, with_pathspec({"ls-files", "-z", "--cached"}), env_);
      if (!listed) return tl::unexpected(std::move(listed.error()));
      const auto entries = split_nul(*listed);
      const std::set<std::string> held(entries.begin(), entries.end());
      for (auto& path : paths) {
        if (!held.contains(path)) added.refused.push_back(std::move(path));
      }
      return added;
    }
    // Only a name that went away meanwhile is worth another try.
    const std::size_t gone_before = added.gone.size();
    paths = existing(*tree, std::move(paths), added.gone);
    if (added.gone.size() == gone_before || attempt == kAddAttempts) {
      return tl::unexpected(Git::status_failure(args, *ran));
    }
  }
}

tl::expected<void, std::string> PatchIndex::remove(const std::vector<std::string>& paths) const {
  if (paths.empty()) return {};
  auto names = names_file(paths);
  if (!names) return tl::unexpected(std::move(names.error()));
  auto removed = git_.output(
      repo_,
      {"--literal-pathspecs", "rm", "--cached", "--sparse", "-f", "-q", "--ignore-unmatch",
       "--pathspec-from-file=" + names->string(), "--pathspec-file-nul"},
      env_);
  if (!removed) return tl::unexpected(std::move(removed.error()));
  return {};
}

}  // namespace korvane::patch
