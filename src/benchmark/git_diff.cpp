#include "benchmark/git_diff.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "files/file_io.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"
#include "process/run.hpp"
#include "text/utf8.hpp"

namespace korvane::benchmark {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// The files a run's work may add: untracked and not ignored, the program's own files aside.
std::vector<std::string> untracked_args() {
  std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "-z"};
  const auto& pathspec = work_pathspec();
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  return args;
}

// The whole of a file git wrote.
tl::expected<std::string, std::string> read_output_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected("git diff failed: " + process::os_error_text(errno));
  const process::Fd owned(fd);
  auto bytes = files::read_fd(fd);
  if (!bytes) return tl::unexpected("git diff failed: " + bytes.error());
  return bytes;
}

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\0');
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

std::optional<process::StartedRun> start_git(const Git& git, const fs::path& repo,
                                             std::vector<std::string> args) {
  auto started = process::StartedRun::start(git.command(repo, std::move(args)));
  if (!started) return std::nullopt;
  return std::move(*started);
}

std::optional<process::RunOutput> finish_git(const Git& git,
                                             std::optional<process::StartedRun>& started) {
  if (!started) return std::nullopt;
  auto output = git.finish(std::move(*started));
  started.reset();
  if (!output) return std::nullopt;
  return std::move(*output);
}

// One git call answers both questions: "true" or "false", then HEAD's commit when there is one.
// Without a commit git still prints the answer to the first and exits with status 1.
const std::vector<std::string> kHeadArgs = {"rev-parse", "--is-inside-work-tree", "--verify", "-q",
                                            "HEAD^{commit}"};

WorkTreeHead read_head(const std::optional<process::RunOutput>& output) {
  WorkTreeHead head;
  if (!output || (output->status.code != 0 && output->status.code != 1)) return head;
  std::string_view out = output->out.bytes;
  const auto line_end = out.find('\n');
  if (line_end == std::string_view::npos || out.substr(0, line_end) != "true") return head;
  head.inside = true;
  if (output->status.code != 0) return head;
  std::string_view commit = out.substr(line_end + 1);
  while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r')) {
    commit.remove_suffix(1);
  }
  if (!commit.empty()) head.commit = std::string(commit);
  return head;
}

// What git would find without being asked, in the one common layout: `repo` holds a `.git`
// directory with a HEAD file, both owned by this user (git refuses a repository another user
// owns unless told to trust it), and no GIT_DIR or GIT_WORK_TREE points git elsewhere. Every
// other layout is left to git.
bool evidently_work_tree_top(const fs::path& repo) {
  if (::getenv("GIT_DIR") != nullptr || ::getenv("GIT_WORK_TREE") != nullptr) return false;
  struct stat top {};
  struct stat dot_git {};
  struct stat head {};
  if (::stat(repo.c_str(), &top) != 0 || ::lstat((repo / ".git").c_str(), &dot_git) != 0 ||
      ::lstat((repo / ".git" / "HEAD").c_str(), &head) != 0) {
    return false;
  }
  const uid_t me = ::geteuid();
  return S_ISDIR(top.st_mode) && S_ISDIR(dot_git.st_mode) && S_ISREG(head.st_mode) &&
         top.st_uid == me && dot_git.st_uid == me;
}

// A tool's path as git names it from `repo`; none for a path outside it.
std::optional<std::string> repo_relative(const fs::path& repo, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(repo, ec), ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::weakly_canonical(root / path, ec);
  if (ec) return std::nullopt;
  const fs::path relative = full.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

// Whether a new file counts as the run's work by its content alone: a regular file of at most
// kMaxNewTextBytes that is UTF-8 text without NUL.
bool is_small_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const process::Fd owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > kMaxNewTextBytes) {
    return false;
  }
  // Read with the limit, so that a file that grew past it since it was measured is refused.
  auto read = files::read_fd(fd, kMaxNewTextBytes);
  if (!read || read->size() > kMaxNewTextBytes) return false;
  return read->find('\0') == std::string::npos && quorl::text::is_valid_utf8(*read);
}

// The diff driver the repository's attributes give `path` (as `*.py diff=python` does), or
// empty when there is none. A name that could not stand in a setting's key counts as none.
tl::expected<std::string, std::string> diff_driver(const Git& git, const fs::path& top,
                                                   const std::string& path, const Env& env) {
  auto answer = git.output(top, {"check-attr", "-z", "diff", "--", path}, env);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  // "<path>\0diff\0<value>\0"
  const auto fields = split_nul(*answer);
  if (fields.size() != 3) return std::string();
  const std::string& value = fields[2];
  if (value == "unspecified" || value == "set" || value == "unset" || value.empty()) {
    return std::string();
  }
  const bool plain = std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
  return plain ? value : std::string();
}

// A temporary directory removed with its contents when the value goes.
class Scratch {
 public:
  Scratch() {
    // Absolute: git runs in the repository, where a relative TMPDIR names another folder.
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return;
    std::string tmpl = fs::absolute(tmp / "korvane-patch-XXXXXX", ec).string();
    if (ec) return;
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A line of a gitattributes file that marks exactly `path` (relative to the top) binary: the
// pattern anchored, its glob characters escaped, and the whole quoted in C style.
std::string binary_attribute_line(std::string_view path) {
  std::string glob = "/";
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') glob.push_back('\\');
    glob.push_back(c);
  }
  std::string line = "\"";
  for (unsigned char c : glob) {
    if (c == '"' || c == '\\') {
      line.push_back('\\');
      line.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static const char* digits = "01234567";
      line += {'\\', digits[c >> 6], digits[(c >> 3) & 7], digits[c & 7]};
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  return line + "\" binary\n";
}

}  // namespace

RunBaseReader::RunBaseReader(fs::path repo, Git git)
    : repo_(std::move(repo)), git_(std::move(git)), evident_(evidently_work_tree_top(repo_)) {
  if (!evident_) start();
}

void RunBaseReader::start() {
  if (started_) return;
  started_ = true;
  head_git_ = start_git(git_, repo_, kHeadArgs);
  untracked_git_ = start_git(git_, repo_, untracked_args());
}

const WorkTreeHead& RunBaseReader::head() {
  start();
  if (!head_) head_ = read_head(finish_git(git_, head_git_));
  return *head_;
}

tl::expected<void, std::string> RunBaseReader::check_directory() const {
  std::error_code ec;
  const auto status = fs::status(repo_, ec);
  if (!fs::exists(status)) {
    return tl::unexpected("repo_path " + repo_.string() + " does not exist");
  }
  if (!fs::is_directory(status)) {
    return tl::unexpected("repo_path " + repo_.string() + " is not a directory");
  }
  return {};
}

tl::expected<void, std::string> RunBaseReader::check_work_tree() {
  if (evident_ && !started_) return check_directory();
  return confirm_work_tree();
}

tl::expected<void, std::string> RunBaseReader::confirm_work_tree() {
  if (auto directory = check_directory(); !directory) return directory;
  if (!head().inside) {
    return tl::unexpected("repo_path " + repo_.string() + " is not inside a git work tree");
  }
  return {};
}

RunBase RunBaseReader::base() {
  start();
  RunBase base;
  base.commit = head().commit;
  auto listed = finish_git(git_, untracked_git_);
  if (listed && listed->status.code == 0) {
    auto names = split_nul(listed->out.bytes);
    base.untracked = std::set<std::string>(names.begin(), names.end());
  }
  return base;
}

RunBase record_run_base(const fs::path& repo, const Git& git) {
  return RunBaseReader(repo, git).base();
}

tl::expected<RunPatch, std::string> git_diff(const fs::path& repo, const RunBase& base,
                                             const std::vector<std::string>& tool_paths,
                                             const Git& git) {
  RunPatch out;
  std::vector<std::string> created;
  {
    auto now = git.output(repo, untracked_args());
    if (!now) return tl::unexpected(std::move(now.error()));
    std::set<std::string> by_tools;
    for (const auto& path : tool_paths) {
      if (auto relative = repo_relative(repo, path)) by_tools.insert(std::move(*relative));
    }
    for (auto& path : split_nul(*now)) {
      if (base.untracked.contains(path)) continue;
      if (by_tools.contains(path) || is_small_text_file(repo / path)) {
        created.push_back(std::move(path));
      } else {
        out.left_out.push_back(std::move(path));
      }
    }
  }

  Scratch scratch;
  Env env;
  if (base.commit || !created.empty()) {
    // The run's view of the index lives in a copy, so the repository's own stays as it was.
    if (scratch.path().empty())
      return tl::unexpected(std::string("git diff failed: no temporary directory"));
    auto index = git.output(repo, {"rev-parse", "--git-path", "index"});
    if (!index) return tl::unexpected(std::move(index.error()));
    while (!index->empty() && index->back() == '\n') index->pop_back();
    const fs::path copy = scratch.path() / "index";
    std::error_code ec;
    const fs::path original = fs::path(*index).is_absolute() ? fs::path(*index) : repo / *index;
    if (fs::exists(original, ec)) {
      // The copy keeps the original's time: git trusts an entry's stat data only when the entry
      // is older than its index, so a newer copy would hide a same-size rewrite made in the
      // second the index was written.
      fs::copy_file(original, copy, ec);
      if (!ec) fs::last_write_time(copy, fs::last_write_time(original, ec), ec);
    }
    if (ec) return tl::unexpected("git diff failed: " + ec.message());
    env.emplace_back("GIT_INDEX_FILE", copy.string());
    if (!created.empty()) {
      // Names go in a file: a run may create more of them than one command line holds.
      std::string names;
      for (const auto& path : created) names.append(path).push_back('\0');
      const fs::path names_file = fs::absolute(scratch.path() / "created", ec);
      if (!ec) std::ofstream(names_file, std::ios::binary) << names;
      if (ec) return tl::unexpected("git diff failed: " + ec.message());
      auto added =
          git.output(repo,
                     {"--literal-pathspecs", "add", "-N",
                      "--pathspec-from-file=" + names_file.string(), "--pathspec-file-nul"},
                     env);
      if (!added) return tl::unexpected(added.error());
    }
  }

  // "diff", `options`, the base commit, then `tail` (the work's pathspec unless given).
  auto diff_args = [&](const std::vector<std::string>& options,
                       std::vector<std::string> tail = work_pathspec()) {
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), options.begin(), options.end());
    if (base.commit) args.push_back(*base.commit);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  // A patch may be many megabytes: git writes it to a file whose size then sizes the one buffer
  // it is read into, where a pipe would grow a buffer piece by piece, copying it each time.
  // Absolute: git runs in the repository, not in our directory.
  std::error_code absolute_error;
  const fs::path patch_file = fs::absolute(scratch.path() / "patch", absolute_error);
  auto whole_patch =
      [&](std::vector<std::string> settings) -> tl::expected<std::string, std::string> {
    std::vector<std::string> options = patch_options();
    const bool to_file = !scratch.path().empty() && !absolute_error;
    if (to_file) options.push_back("--output=" + patch_file.string());
    auto args = diff_args(options);
    args.insert(args.begin(), settings.begin(), settings.end());
    auto ran = git.output(repo, std::move(args), env);
    if (!ran || !to_file) return ran;
    return read_output_file(patch_file);
  };
  // The names are read beside the patch: both only read the tree and the index copy (a refresh
  // of the copy goes through git's lock file, which the other then finds taken and skips), so
  // the slower of the two sets the wall time instead of their sum. They count only when there
  // is a patch, so an error of theirs matters only then, as when they were read after it.
  tl::expected<std::string, std::string> names;
  std::jthread names_reader(
      [&] { names = git.output(repo, diff_args(changed_names_options()), env); });
  auto patch = whole_patch({});
  names_reader.join();
  if (!patch) return tl::unexpected(std::move(patch.error()));
  if (!patch->empty()) {
    if (!names) return tl::unexpected(std::move(names.error()));
    out.changed_paths = split_nul(*names);
  }

  if (!quorl::text::is_valid_utf8(*patch) && !scratch.path().empty()) {
    // Name by name, which files' diffs are not text; those go again as binary patches.
    auto top = git.output(repo, {"rev-parse", "--show-toplevel"});
    if (!top) return tl::unexpected(std::move(top.error()));
    while (!top->empty() && top->back() == '\n') top->pop_back();
    std::string attributes;
    std::set<std::string> drivers;
    for (const auto& path : out.changed_paths) {
      auto args = diff_args(patch_options(), {"--", path});
      args.insert(args.begin(), "--literal-pathspecs");
      auto one = git.output(*top, std::move(args), env);
      if (!one) return tl::unexpected(std::move(one.error()));
      if (quorl::text::is_valid_utf8(*one)) continue;
      attributes += binary_attribute_line(path);
      auto driver = diff_driver(git, *top, path, env);
      if (!driver) return tl::unexpected(std::move(driver.error()));
      if (!driver->empty()) drivers.insert(std::move(*driver));
    }
    const fs::path attributes_file = scratch.path() / "attributes";
    std::ofstream(attributes_file, std::ios::binary) << attributes;
    std::vector<std::string> settings = {"-c", "core.attributesFile=" + attributes_file.string()};
    // A driver the repository's own attributes give outranks that marking; it is made binary
    // instead, for every file it serves (their patches stay exact, only less readable).
    for (const auto& driver : drivers) {
      settings.insert(settings.end(), {"-c", "diff." + driver + ".binary=true"});
    }
    auto again = whole_patch(std::move(settings));
    if (!again) return tl::unexpected(std::move(again.error()));
    patch = std::move(again);
  }
  // A repository's own attributes may still force text; such bytes are replaced as a last resort.
  out.patch =
      quorl::text::is_valid_utf8(*patch) ? std::move(*patch) : quorl::text::to_valid_utf8(*patch);
  return out;
}

}  // namespace korvane::benchmark
