/*
 * Gives the patch step a private copy of git's index to edit, so that refreshing, adding and
 * removing entries leaves the repository's own index alone. A scratch directory is made first, the
 * index is copied into it, and the git calls that follow on that copy find it through
 * GIT_INDEX_FILE. Lists of paths reach git as NUL-terminated names in further files of the same
 * directory, so the directory has to outlive the index object. Git's failures travel back to the
 * caller as message strings.
 */
#include "benchmark/patch_index.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "process/fd.hpp"
#include "process/os_error.hpp"

namespace korvane::benchmark {
namespace {

namespace fs = std::filesystem;

// Names that commands still changing the tree may remove between listing and adding.
constexpr int kAddAttempts = 3;

// Splits `paths` into those still on disk, returned in their order, and those that are not,
// appended to `gone`. `gone` is never cleared here, so add_new can collect over several passes.
std::vector<std::string> existing(const fs::path& repo, std::vector<std::string> paths,
                                  std::vector<std::string>& gone) {
  std::vector<std::string> kept;
  for (auto& path : paths) {
    struct stat info {};
    // lstat, not stat: a symbolic link whose target is missing is still an entry git can add.
    if (::lstat((repo / path).c_str(), &info) == 0) {
      kept.push_back(std::move(path));
    } else {
      gone.push_back(std::move(path));
    }
  }
  return kept;
}

}  // namespace

// The six answers come back one per line in the order of the arguments, and the indexes into
// `lines` below rely on that order. Whoever adds an argument has to change the count and the
// indexes with it.
tl::expected<RepositoryPaths, std::string> repository_paths(const Git& git, const fs::path& repo) {
  auto answer = git.output(repo, {"rev-parse", "--show-object-format", "--show-toplevel",
                                  "--git-path", "index", "--git-path", "objects", "--git-path",
                                  "config", "--git-path", "info/attributes"});
  if (!answer) return tl::unexpected(std::move(answer.error()));
  std::vector<std::string> lines;
  std::string_view rest = *answer;
  // The feed after the last answer leaves `rest` empty and so makes no seventh line: "a\nb\n"
  // gives "a" and "b".
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // A path that itself holds a line feed splits in two and ends here too, instead of shifting the
  // later answers.
  if (lines.size() != 6) {
    return tl::unexpected(std::string("git diff failed: unexpected answer from git rev-parse"));
  }
  std::error_code ec;
  const fs::path base = fs::absolute(repo, ec);
  // Git may answer --git-path relative to the directory it ran in, hence the join with `base`.
  auto absolute = [&](const std::string& path) {
    return fs::path(path).is_absolute() ? fs::path(path) : base / path;
  };
  return RepositoryPaths{lines[0],           absolute(lines[1]), absolute(lines[2]),
                         absolute(lines[3]), absolute(lines[4]), absolute(lines[5])};
}

// Any format other than "sha256" gets the SHA-1 id.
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
  if (ec) return;
  std::string tmpl = fs::absolute(tmp / "korvane-patch-XXXXXX", ec).string();
  if (ec) return;
  // mkdtemp writes the chosen name over the X's in the string's own buffer, so `tmpl` is the real
  // path only after the call succeeds.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

PatchScratch::~PatchScratch() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

tl::expected<void, std::string> write_scratch_file(const fs::path& path, std::string_view bytes) {
  auto failed = [&](int error) {
    return tl::unexpected("git diff failed: cannot write " + path.string() + ": " +
                          process::os_error_text(error));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  // Closes the descriptor on the early returns below; errno has been read by then, as the argument
  // of `failed`.
  process::Fd owned(fd);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    // A write may take only part of the bytes: if 4 of 10 went out, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Released first, so that the descriptor is closed once and an error that shows up only at close
  // is still reported.
  if (::close(owned.release()) != 0) return failed(errno);
  return {};
}

tl::expected<PatchIndex, std::string> PatchIndex::copy(const Git& git, fs::path repo,
                                                       const fs::path& original,
                                                       const fs::path& scratch) {
  const fs::path copy = scratch / "index";
  std::error_code ec;
  // A missing original is not an error: `ec` stays clear and GIT_INDEX_FILE names a file that does
  // not exist yet, which git reads as an empty index.
  if (fs::exists(original, ec)) {
    fs::copy_file(original, copy, ec);
    if (!ec) fs::last_write_time(copy, fs::last_write_time(original, ec), ec);
  }
  if (ec) return tl::unexpected("git diff failed: " + ec.message());
  return PatchIndex(git, std::move(repo), scratch, {{"GIT_INDEX_FILE", copy.string()}});
}

tl::expected<void, std::string> PatchIndex::see_work_tree() const {
  // Best effort beyond the call itself: an entry it cannot refresh is compared by the diff.
  auto ran = git_.run(repo_, {"update-index", "-q", "--unmerged", "--ignore-missing",
                              "--really-refresh"},
                      env_);
  if (!ran) return tl::unexpected(std::move(ran.error()));
  return {};
}

tl::expected<PatchIndex::Listing, std::string> PatchIndex::list() const {
  std::vector<std::string> args = {"ls-files", "-z", "-t", "--cached", "--others",
                                   "--exclude-standard"};
  const auto& pathspec = work_pathspec();
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  auto listed = git_.output(repo_, std::move(args), env_);
  if (!listed) return tl::unexpected(std::move(listed.error()));
  Listing listing;
  // For example "? new.txt" goes to `untracked` and "H old.txt" to `tracked`. The stages of one
  // unmerged path follow each other, so comparing with the last name kept is enough to drop the
  // repeats.
  for (auto& entry : split_nul(*listed)) {
    // "<tag> <path>"; an unmerged path comes once per stage.
    if (entry.size() < 3) continue;
    std::string path = entry.substr(2);
    if (entry[0] == '?') {
      listing.untracked.push_back(std::move(path));
    } else if (listing.tracked.empty() || listing.tracked.back() != path) {
      listing.tracked.push_back(std::move(path));
    }
  }
  return listing;
}

tl::expected<fs::path, std::string> PatchIndex::names_file(
    const std::vector<std::string>& paths) const {
  std::string names;
  for (const auto& path : paths) names.append(path).push_back('\0');
  // The counter gives each list a file of its own (names-1, names-2, ...); it is mutable because
  // the const methods that run git need such files.
  const fs::path file = scratch_ / ("names-" + std::to_string(++files_made_));
  if (auto written = write_scratch_file(file, names); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return file;
}

// Each round drops the vanished names, writes the rest to a new file and runs git once. If git
// fails, the names are checked again: given {a, b} with b deleted in between, b moves to `gone`
// and a second round adds a alone. A failure with no name newly gone is git's own and is returned
// at once, as is the failure of the last round allowed.
tl::expected<std::vector<std::string>, std::string> PatchIndex::add_new(
    std::vector<std::string> paths) const {
  std::vector<std::string> gone;
  for (int attempt = 1;; ++attempt) {
    paths = existing(repo_, std::move(paths), gone);
    if (paths.empty()) return gone;
    auto names = names_file(paths);
    if (!names) return tl::unexpected(std::move(names.error()));
    // Literal pathspecs keep a file called "a*.c" from matching as a pattern, and NUL separation
    // lets names hold line feeds and quotes.
    auto added = git_.output(repo_,
                             {"--literal-pathspecs", "add", "-N",
                              "--pathspec-from-file=" + names->string(), "--pathspec-file-nul"},
                             env_);
    if (added) return gone;
    // Only a name that went away meanwhile is worth another try.
    const std::size_t gone_before = gone.size();
    paths = existing(repo_, std::move(paths), gone);
    if (gone.size() == gone_before || attempt == kAddAttempts) {
      return tl::unexpected(std::move(added.error()));
    }
  }
}

tl::expected<void, std::string> PatchIndex::remove(const std::vector<std::string>& paths) const {
  // Git rm refuses to run without a single pathspec, so an empty list must not reach it.
  if (paths.empty()) return {};
  auto names = names_file(paths);
  if (!names) return tl::unexpected(std::move(names.error()));
  // -f is needed because git otherwise refuses an entry whose staged content differs from both the
  // file and HEAD; --ignore-unmatch lets a name the index lacks pass.
  auto removed = git_.output(repo_,
                             {"--literal-pathspecs", "rm", "--cached", "-f", "-q",
                              "--ignore-unmatch", "--pathspec-from-file=" + names->string(),
                              "--pathspec-file-nul"},
                             env_);
  if (!removed) return tl::unexpected(std::move(removed.error()));
  return {};
}

}  // namespace korvane::benchmark
