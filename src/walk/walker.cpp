/*
 * Walks a directory tree with an explicit stack of frames instead of recursion. The lowest frames
 * stand for the root's parent directories and carry rules only; walk() puts the root and each
 * directory it enters on top of them and pops a frame once its entries are used up. Frames hold
 * their own ignore files and share the rules of their repository, so is_ignored() settles an entry
 * by looking down the stack. A directory has to be listed before load_rules() runs, because that
 * looks for the ignore files in the listing.
 */
#include "walk/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "process/fd.hpp"
#include "process/os_error.hpp"
#include "walk/ignore_file.hpp"

namespace korvane::walk {
namespace {

namespace fs = std::filesystem;

struct RawEntry {
  std::string name;
  unsigned char type;  // d_type
};

// The rules that belong to one repository as a whole.
struct RepoRules {
  std::optional<IgnoreFile> exclude;  // info/exclude
  std::optional<IgnoreFile> global;   // the user's global excludes file
};

// One directory on the stack. next remembers where to resume once a subdirectory's frame has been
// popped; frames made by parent_frames() leave entries empty because they are never iterated.
struct Frame {
  std::string path;  // absolute, without a trailing "/" ("" for the file system's root)
  std::vector<RawEntry> entries;
  size_t next = 0;
  std::optional<IgnoreFile> ignore;
  std::optional<IgnoreFile> gitignore;
  std::shared_ptr<const RepoRules> repo;  // null outside a repository
  bool repo_top = false;                  // .gitignore files above this one do not count
};

// The whole file, or none when it cannot be read; an in-tree ignore file that is a symbolic
// link is not read (git does not follow those either).
std::optional<std::string> read_file(const std::string& path, bool follow_links) {
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  // A read of 0 bytes is the end of the file. An interrupted read is tried again; after any other
  // error the text read so far is dropped, so half a file never acts as rules.
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return text;
}

// Uses lstat, so a ".git" that is a file or a dangling link counts as present too.
bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// The git directory of a repository whose top is dir: ".git" itself, or where a ".git" file's
// "gitdir:" line points (worktrees, submodules).
std::optional<fs::path> git_dir_of(const std::string& dir) {
  const std::string dot_git = dir + "/.git";
  struct stat st;
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return fs::path(dot_git);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const auto text = read_file(dot_git, false);
  if (!text || !text->starts_with("gitdir:")) return std::nullopt;
  std::string_view target = std::string_view(*text).substr(7);
  while (!target.empty() && target.front() == ' ') target.remove_prefix(1);
  // Joining resolves a relative target against dir: "/r/sub" with "../.git/modules/sub" gives
  // "/r/sub/../.git/modules/sub". An absolute target replaces the left side entirely.
  return fs::path(dir.empty() ? "/" : dir) / trimmed(target);
}

// Where a git directory keeps what its worktrees share (info/exclude, config).
fs::path common_dir_of(const fs::path& git_dir) {
  // A linked worktree's git directory has a "commondir" file, often with a relative path such as
  // "../..". Without that file the git directory is its own common directory.
  if (const auto common = read_file((git_dir / "commondir").string(), true)) {
    return git_dir / trimmed(*common);
  }
  return git_dir;
}

// Never returns null, even if no git directory can be resolved: a non-null result is what switches
// on .gitignore files in load_rules(). Both files get top as their base, so their patterns with a
// slash are anchored there.
std::shared_ptr<const RepoRules> repo_rules(const std::string& top, const GitEnvironment& env) {
  auto rules = std::make_shared<RepoRules>();
  const auto git_dir = git_dir_of(top);
  std::optional<fs::path> common;
  if (git_dir) {
    common = common_dir_of(*git_dir);
    if (auto text = read_file((*common / "info" / "exclude").string(), true)) {
      rules->exclude.emplace(top, *text);
    }
  }
  if (const auto global = global_excludes_file(env, common)) {
    if (auto text = read_file(global->string(), true)) rules->global.emplace(top, *text);
  }
  return rules;
}

// Reads the directory's entries; false with errno set when it cannot be listed.
bool list_directory(const std::string& path, bool follow_link, std::vector<RawEntry>& out) {
  // With O_NOFOLLOW, a directory replaced by a symbolic link after its parent was listed fails to
  // open instead of leading the walk elsewhere.
  const int fd = ::open(path.empty() ? "/" : path.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // close() may overwrite errno, which the caller reports. The descriptor is closed by hand only
    // here; after a successful fdopendir() it belongs to dir and closedir() releases it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  for (;;) {
    // readdir() returns null both at the end and on an error, and only errno tells them apart, so
    // it must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(RawEntry{std::string(name), entry->d_type});
  }
  const int err = errno;
  ::closedir(dir);
  errno = err;
  return err == 0;
}

// Loads the frame's own ignore files, as far as its listing shows them.
void load_rules(Frame& frame, const GitEnvironment& env) {
  bool has_ignore = false, has_gitignore = false, has_git = false;
  for (const auto& entry : frame.entries) {
    if (entry.name.size() < 4 || entry.name[0] != '.') continue;
    if (entry.name == ".ignore")
      has_ignore = true;
    else if (entry.name == ".gitignore")
      has_gitignore = true;
    else if (entry.name == ".git")
      has_git = true;
  }
  // The root's frame arrives with repo_top already set if parent_frames() found its ".git", which
  // saves loading the same rules twice. This step must precede the .gitignore check below, which
  // depends on frame.repo.
  if (has_git && !frame.repo_top) {
    frame.repo = repo_rules(frame.path, env);
    frame.repo_top = true;
  }
  if (has_ignore) {
    if (auto text = read_file(frame.path + "/.ignore", false))
      frame.ignore.emplace(frame.path, *text);
  }
  if (has_gitignore && frame.repo) {
    if (auto text = read_file(frame.path + "/.gitignore", false)) {
      frame.gitignore.emplace(frame.path, *text);
    }
  }
}

// Whether the rules in force for entries of frames.back() exclude the path.
bool is_ignored(const std::vector<Frame>& frames, std::string_view path, bool is_dir) {
  // The .ignore files of all frames are asked before any git rule, across repository borders. A
  // whitelist verdict also ends the search, so "!x" in .ignore overrides a .gitignore that
  // excludes x.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (!it->ignore) continue;
    const IgnoreMatch m = it->ignore->match(path, is_dir);
    if (m != IgnoreMatch::kNone) return m == IgnoreMatch::kIgnore;
  }
  const RepoRules* repo = frames.back().repo.get();
  if (!repo) return false;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->gitignore) {
      const IgnoreMatch m = it->gitignore->match(path, is_dir);
      if (m != IgnoreMatch::kNone) return m == IgnoreMatch::kIgnore;
    }
    // Tested after the frame's own file, so the top's .gitignore still counts but those of an
    // outer repository do not.
    if (it->repo_top) break;
  }
  for (const auto* file : {&repo->exclude, &repo->global}) {
    if (!*file) continue;
    const IgnoreMatch m = (*file)->match(path, is_dir);
    if (m != IgnoreMatch::kNone) return m == IgnoreMatch::kIgnore;
  }
  return false;
}

// DT_UNKNOWN also ends up as kOther, so the caller has to test for it separately.
EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_LNK:
      return EntryType::kSymlink;
    default:
      return EntryType::kOther;
  }
}

std::optional<EntryType> type_by_lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
  if (S_ISLNK(st.st_mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// The frames of the root's parent directories whose ignore files count, outermost first, and
// the repository the root lies in.
std::vector<Frame> parent_frames(const std::string& root, const GitEnvironment& env,
                                 std::shared_ptr<const RepoRules>& root_repo, bool& root_is_top) {
  // Directories from the root up to the file system's root.
  std::vector<std::string> chain;
  // For "/a/b" the chain is "/a/b", "/a", "": index 0 is the root itself and the last element is
  // the file system's root.
  for (std::string dir = root;;) {
    chain.push_back(dir);
    if (dir.empty()) break;
    dir.resize(dir.rfind('/'));
  }
  size_t top = chain.size();
  for (size_t i = 0; i < chain.size(); ++i) {
    if (exists_no_follow(chain[i] + "/.git")) {
      top = i;
      break;
    }
  }
  const bool in_repo = top < chain.size();
  root_is_top = top == 0;
  if (in_repo) root_repo = repo_rules(chain[top], env);

  std::vector<Frame> frames;
  const size_t outermost = in_repo ? top : chain.size() - 1;
  // Stops before index 0, since walk() builds the root's frame itself. Outside a repository,
  // "/a/b" yields the frames "" and "/a"; if the root is the repository's top, there are no parent
  // frames.
  for (size_t i = outermost; i >= 1 && i < chain.size(); --i) {
    Frame frame;
    frame.path = chain[i];
    frame.repo = root_repo;
    frame.repo_top = in_repo && i == top;
    if (auto text = read_file(frame.path + "/.ignore", false))
      frame.ignore.emplace(frame.path, *text);
    if (in_repo) {
      if (auto text = read_file(frame.path + "/.gitignore", false)) {
        frame.gitignore.emplace(frame.path, *text);
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace

std::string WalkError::to_string() const { return path + ": " + process::os_error_text(os_error); }

void walk(const fs::path& root, const WalkOptions& options, const EntryVisitor& on_entry,
          const ErrorVisitor& on_error) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  if (ec) absolute = root;
  // Dropping trailing slashes lets every path be built as directory, "/", name; the file system's
  // root becomes the empty string.
  std::string root_path = absolute.lexically_normal().string();
  while (!root_path.empty() && root_path.back() == '/') root_path.pop_back();

  std::shared_ptr<const RepoRules> repo;
  bool root_is_top = false;
  std::vector<Frame> frames = parent_frames(root_path, options.git, repo, root_is_top);
  // Number of parent frames. The loop ends when only they are left, and depth is counted from
  // here.
  const size_t base = frames.size();

  Frame root_frame;
  root_frame.path = root_path;
  root_frame.repo = repo;
  root_frame.repo_top = root_is_top;
  if (!list_directory(root_path, true, root_frame.entries)) {
    on_error(WalkError{root_path.empty() ? "/" : root_path, errno});
    return;
  }
  load_rules(root_frame, options.git);
  frames.push_back(std::move(root_frame));

  std::string path;
  while (frames.size() > base) {
    Frame& frame = frames.back();
    if (frame.next == frame.entries.size()) {
      frames.pop_back();
      continue;
    }
    const RawEntry& raw = frame.entries[frame.next++];
    // Hidden entries are skipped only now, because load_rules() needed to see the ignore files and
    // ".git" in the listing.
    if (raw.name.front() == '.') continue;
    path.assign(frame.path).append("/").append(raw.name);

    EntryType type = type_of(raw.type);
    // Some file systems do not report a type in the listing; only then is an lstat() spent on the
    // entry.
    if (raw.type == DT_UNKNOWN) {
      const auto found = type_by_lstat(path);
      if (!found) {
        if (!on_error(WalkError{path, errno})) return;
        continue;
      }
      type = *found;
    }
    const bool is_dir = type == EntryType::kDirectory;
    if (is_ignored(frames, path, is_dir)) continue;

    // The views point into path, which the next round overwrites. With root "/a" and path
    // "/a/x/y", relative is "x/y", name is "y" and depth is 2.
    const WalkEntry entry{path, std::string_view(path).substr(root_path.size() + 1),
                          std::string_view(path).substr(frame.path.size() + 1), type,
                          frames.size() - base};
    if (options.filter && !options.filter(entry)) continue;
    if (!on_entry(entry)) return;
    if (!is_dir) continue;

    Frame child;
    child.path = path;
    // Inherits the parent's repository; load_rules() replaces it if the child has its own ".git".
    child.repo = frame.repo;
    // The directory itself has already been passed to on_entry, so a failed listing adds an error
    // to that visit rather than replacing it.
    if (!list_directory(child.path, false, child.entries)) {
      if (!on_error(WalkError{child.path, errno})) return;
      continue;
    }
    load_rules(child, options.git);
    frames.push_back(std::move(child));  // invalidates frame
  }
}

}  // namespace korvane::walk
