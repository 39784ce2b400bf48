#include "patch/run_base.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "patch/git_path.hpp"
#include "patch/work_tree.hpp"

namespace korvane::patch {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> listing_args(std::vector<std::string> args) {
  const auto& pathspec = work_pathspec();
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  return args;
}

const std::vector<std::string> kUntrackedArgs =
    listing_args({"ls-files", "--others", "--exclude-standard", "-z"});

// Ignored directories come as one name with a trailing slash, so that a build folder costs one
// line, not one per file. Git names so, too, a directory no rule matches that holds only ignored
// files, and then names those files (and the ignored directories among them) as well.
const std::vector<std::string> kIgnoredArgs =
    listing_args({"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"});

const std::vector<std::string> kTrackedArgs = listing_args({"ls-files", "--cached", "-z"});

// The tracked entries whose index or work tree stat differs from HEAD, with HEAD's and the
// index's object: plumbing, which neither refreshes nor writes the index (git diff writes it even
// with optional locks off). A file whose stat alone differs is named with no index object.
const std::vector<std::string> kChangedArgs = listing_args(
    {"diff-index", "--raw", "--relative", "--no-renames", "--ignore-submodules", "-z", "HEAD"});
// The same, by size and modification second alone (git's core.checkStat; the change time is
// left out only where it is not trusted): what a copy or an unpack leaves stale does not show,
// what an edit changed does.
const std::vector<std::string> kMinimalChangedArgs = [] {
  std::vector<std::string> args = {"-c", "core.checkStat=minimal", "-c", "core.trustCtime=false"};
  args.insert(args.end(), kChangedArgs.begin(), kChangedArgs.end());
  return args;
}();
constexpr std::string_view kNoObject = "0000000000000000000000000000000000000000";
// How far within the look that stamped a file its change time may lie for a write after the
// look to leave it as it was: the file system's clock ticks coarsely, and may lag.
constexpr std::chrono::milliseconds kStampTick{50};

// When a file's stamp says it last changed.
std::chrono::system_clock::time_point changed_at(const FileStamp& stamp) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.ctime_sec) + std::chrono::nanoseconds(stamp.ctime_nsec)));
}

// The paths `diff-index --raw -z` listed.
std::set<std::string> listed_paths(const std::string& raw) {
  const auto fields = split_nul(raw);
  std::set<std::string> paths;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) paths.insert(fields[i + 1]);
  return paths;
}

// The stamp of each path asked, each folder opened once while its files come in a row.
class StampLook {
 public:
  explicit StampLook(const WorkTree& tree) : folders_(tree) {}

  std::optional<FileStamp> operator()(std::string_view path) {
    const auto at = folders_.at(path);
    if (!at) return std::nullopt;
    struct statx info {};
    if (::statx(at->first, at->second.c_str(), AT_SYMLINK_NOFOLLOW, kStampLook, &info) != 0) {
      return std::nullopt;
    }
    return stamp_of(info);
  }

 private:
  FolderCursor folders_;
};

std::optional<process::StartedRun> start_git(const Git& git, const fs::path& repo,
                                             const std::vector<std::string>& args,
                                             std::string* failure = nullptr, Git::Env env = {}) {
  auto started = git.start(repo, args, std::move(env));
  if (!started) {
    if (failure != nullptr) *failure = std::move(started.error());
    return std::nullopt;
  }
  return std::move(*started);
}

std::optional<process::RunOutput> finish_git(const Git& git,
                                             std::optional<process::StartedRun>& started,
                                             const std::vector<std::string>& args,
                                             std::string* failure = nullptr) {
  if (!started) return std::nullopt;
  auto output = git.finish(std::move(*started), args);
  started.reset();
  if (!output) {
    if (failure != nullptr) *failure = std::move(output.error());
    return std::nullopt;
  }
  return std::move(*output);
}

std::set<std::string> listed_names(const std::optional<process::RunOutput>& output) {
  if (!output || output->status.code != 0) return {};
  auto names = split_nul(output->out.bytes);
  return std::set<std::string>(names.begin(), names.end());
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
// owns unless told to trust it). No variable can send git elsewhere: Git leaves them out. Every
// other layout is left to git.
bool evidently_work_tree_top(const fs::path& repo) {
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

}  // namespace

const std::vector<std::string>& ignored_listing_args() { return kIgnoredArgs; }

IgnoreQuestions::IgnoreQuestions(const Git& git, fs::path repo, bool read_index)
    : git_(git), repo_(std::move(repo)), read_index_(read_index) {}

std::optional<std::set<std::string>> IgnoreQuestions::among(const std::vector<std::string>& paths) {
  if (failed_) return std::nullopt;
  std::set<std::string> ignored;
  if (paths.empty()) return ignored;
  if (!dialogue_) {
    std::vector<std::string> args = {"check-ignore", "--stdin", "-z", "--verbose",
                                     "--non-matching"};
    if (!read_index_) args.push_back("--no-index");
    auto started = git_.dialogue(repo_, args, {{"GIT_FLUSH", "1"}});
    if (!started) {
      failed_ = true;
      return std::nullopt;
    }
    dialogue_.emplace(std::move(*started));
  }
  std::string questions;
  for (const auto& path : paths) {
    // A folder's trailing slash goes: git finds out itself that it is a folder.
    std::string_view name = path;
    while (name.ends_with('/')) name.remove_suffix(1);
    questions.append("./").append(name).push_back('\0');
  }
  // Four fields a path, in the order asked: the rule's source, its line, the rule and the name;
  // the first three empty when no rule matches.
  auto answer = dialogue_->exchange(questions, '\0', 4 * paths.size());
  if (!answer) {
    failed_ = true;
    return std::nullopt;
  }
  const auto fields = split_nul(*answer);
  if (fields.size() < 4 * paths.size()) {
    failed_ = true;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& rule = fields[4 * i + 2];
    // A negated rule that matches keeps the path in.
    if (!rule.empty() && rule[0] != '!') ignored.insert(paths[i]);
  }
  return ignored;
}

bool ignore_rules_in_index(const std::vector<std::string>& skip_worktree) {
  return std::any_of(skip_worktree.begin(), skip_worktree.end(), [](const std::string& path) {
    return path == ".gitignore" || path.ends_with("/.gitignore");
  });
}

bool there_at_start(const RunBase& base, std::string_view path) {
  if (base.untracked.contains(std::string(path))) return true;
  if (base.ignored.empty()) return false;
  // An ignored directory covers everything below it; the set is ordered, so the one candidate
  // for each prefix is found by lookup.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (base.ignored.contains(path.substr(0, slash + 1))) return true;
  }
  return base.ignored.contains(path);
}

RunBaseReader::RunBaseReader(fs::path repo, Git git, std::chrono::milliseconds count_limit)
    : repo_(std::move(repo)),
      git_(std::move(git)),
      evident_(evidently_work_tree_top(repo_)),
      count_limit_(count_limit) {
  if (!evident_) start();
}

void RunBaseReader::start() {
  if (started_) return;
  started_ = true;
  head_git_ = start_git(git_, repo_, kHeadArgs, &head_failure_);
  untracked_git_ = start_git(git_, repo_, kUntrackedArgs);
  ignored_git_ = start_git(git_, repo_, kIgnoredArgs);
  tracked_git_ = start_git(git_, repo_, kTrackedArgs);
  changed_git_ = start_git(git_.with_limit(count_limit_), repo_, kChangedArgs);
  minimal_git_ = start_git(git_.with_limit(count_limit_), repo_, kMinimalChangedArgs);
  try {
    identities_thread_ = std::jthread([this] { take_identities(); });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): base() takes them.
  }
}

void RunBaseReader::take_identities() {
  auto tracked = finish_git(git_, tracked_git_, kTrackedArgs);
  auto tree = WorkTree::open(repo_);
  if (tracked && tracked->status.code == 0 && tree) {
    identities_ = StartIdentities::take(*tree, std::move(tracked->out.bytes), &stamps_);
  } else {
    identities_ = std::make_shared<StartIdentities>();
  }
  // Both listings read stats alone, and the stamps are taken: what the first command does later
  // cannot pass for the start. Only the hashing of what they leave in doubt (seconds for 100,000
  // files in a copied repository) goes on beside the run.
  const Git quick = git_.with_limit(count_limit_);
  auto changed = finish_git(quick, changed_git_, kChangedArgs);
  if (const auto minimal = finish_git(quick, minimal_git_, kMinimalChangedArgs);
      minimal && minimal->status.code == 0) {
    minimal_changed_ = listed_paths(minimal->out.bytes);
  }
  if (!changed || changed->status.code != 0) return finish_count(std::nullopt);
  // A listing that names no file leaves nothing to hash.
  if (changed->out.bytes.empty()) return finish_count(0);
  // Even reading the listing waits for no tool: in a copied repository it names every file.
  auto raw = std::make_shared<const std::string>(std::move(changed->out.bytes));
  try {
    count_thread_ = std::jthread(
        [this, raw](std::stop_token stop) { finish_count(count_changed(stop, *raw)); });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): the count is made here.
    finish_count(count_changed({}, *raw));
  }
}

std::optional<std::size_t> RunBaseReader::count_changed(std::stop_token stop,
                                                        const std::string& raw) const {
  ChangedEntries entries;
  const auto fields = split_nul(raw);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    // ":100644 100644 {head} {index} M", then the path.
    const std::string& meta = fields[i];
    if (meta.size() < 2 || meta[0] != ':') return std::nullopt;
    const auto words = split_fields(std::string_view(meta).substr(1), ' ');
    if (words.size() != 5) return std::nullopt;
    const std::string& mode = words[1];
    if (words[4] != "M" || words[3] != kNoObject) {
      ++entries.certain;
    } else if (mode == "100644" || mode == "100755") {
      // A link's or a submodule's stat alone says nothing worth a word.
      entries.doubts.push_back(fields[i + 1]);
      entries.head_objects.push_back(words[2]);
    }
  }
  if (entries.doubts.empty()) return entries.certain;
  return count_doubts(stop, entries);
}

std::optional<std::size_t> RunBaseReader::count_doubts(std::stop_token stop,
                                                       const ChangedEntries& changed) const {
  auto tree = WorkTree::open(repo_);
  if (!tree) return std::nullopt;
  StampLook look(*tree);
  std::size_t count = changed.certain;
  // The limit holds for all the batches together.
  const auto until = std::chrono::steady_clock::now() + count_limit_;
  std::size_t at = 0;
  for (auto& batch : path_batches(changed.doubts)) {
    const auto now = std::chrono::steady_clock::now();
    if (stop.stop_requested() || now >= until) return std::nullopt;
    std::vector<std::optional<FileStamp>> before;
    for (const auto& path : batch) before.push_back(look(path));
    std::vector<std::string> args = {"hash-object", "--"};
    args.insert(args.end(), batch.begin(), batch.end());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    auto hashed = git_.with_limit(std::max(left, std::chrono::milliseconds(1))).output(repo_, args);
    if (!hashed) return std::nullopt;
    const auto objects = split_fields(*hashed, '\n');
    if (objects.size() != batch.size()) return std::nullopt;
    for (std::size_t k = 0; k < batch.size(); ++k, ++at) {
      const auto then = stamps_.of(batch[k]);
      // A change time within a tick of the start's look might not have moved for a write after
      // it.
      const bool settled = then && changed_at(*then) + kStampTick < stamps_.began();
      if (settled && before[k] == then && look(batch[k]) == then) {
        // The bytes hashed are those of the start.
        if (objects[k] != changed.head_objects[at]) ++count;
      } else if (!minimal_changed_) {
        return std::nullopt;
      } else if (minimal_changed_->contains(batch[k])) {
        // Written since: as the start's size and modification time told.
        ++count;
      }
    }
  }
  return count;
}

void RunBaseReader::finish_count(std::optional<std::size_t> count) {
  count_ = count;
  count_done_.store(true, std::memory_order_release);
}

std::optional<std::optional<std::size_t>> RunBaseReader::changed_at_start(bool wait) {
  start();
  if (identities_thread_.joinable()) identities_thread_.join();
  if (!identities_) take_identities();
  if (wait && count_thread_.joinable()) count_thread_.join();
  if (!count_done_.load(std::memory_order_acquire)) return std::nullopt;
  return count_;
}

const WorkTreeHead& RunBaseReader::head() {
  start();
  if (!head_) head_ = read_head(finish_git(git_, head_git_, kHeadArgs, &head_failure_));
  return *head_;
}

tl::expected<void, std::string> RunBaseReader::check_directory() const {
  // A path ends at its first NUL for the system, so it would name another folder.
  if (repo_.native().find('\0') != std::string::npos) {
    return tl::unexpected("repo_path " + c_quoted(repo_.string()) +
                          " holds a NUL byte, which no path can carry");
  }
  std::error_code ec;
  // rev-parse answers one path a line: such a path would be misread at the patch, after all the
  // work.
  const std::string given = fs::absolute(repo_, ec).string();
  const std::string resolved = fs::weakly_canonical(repo_, ec).string();
  if (given.find('\n') != std::string::npos || resolved.find('\n') != std::string::npos) {
    return tl::unexpected("repo_path " + c_quoted(repo_.string()) +
                          " holds a line feed, which git's answers cannot carry");
  }
  // Quoted: a name with a trailing space, say, must read as what it is.
  const std::string quoted = c_quoted(repo_.string());
  struct stat info {};
  if (::stat(repo_.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR)
      return tl::unexpected("repo_path " + quoted + " does not exist");
    // A loop of links, a folder we may not enter: the system's own words.
    return tl::unexpected("repo_path " + quoted + " cannot be used: " + std::strerror(error));
  }
  if (!S_ISDIR(info.st_mode)) {
    return tl::unexpected("repo_path " + quoted + " is not a directory");
  }
  return {};
}

tl::expected<void, std::string> RunBaseReader::check_work_tree() {
  if (evident_ && !started_) return check_directory();
  return confirm_work_tree();
}

tl::expected<void, std::string> RunBaseReader::confirm_work_tree() {
  if (auto directory = check_directory(); !directory) return directory;
  if (!head().inside && !head_failure_.empty()) {
    // git could not answer (a limit met): that is no answer about the folder.
    return tl::unexpected("repo_path " + c_quoted(repo_.string()) +
                          " could not be looked at: " + head_failure_);
  }
  if (!head().inside) {
    return tl::unexpected("repo_path " + c_quoted(repo_.string()) +
                          " is not inside a git work tree");
  }
  return {};
}

RunBase RunBaseReader::base() {
  start();
  RunBase base;
  base.started = started_at_;
  base.commit = head().commit;
  base.untracked = listed_names(finish_git(git_, untracked_git_, kUntrackedArgs));
  const auto ignored = listed_names(finish_git(git_, ignored_git_, kIgnoredArgs));
  if (identities_thread_.joinable()) identities_thread_.join();
  if (!identities_) take_identities();
  base.identities = identities_;
  base.ignored.insert(ignored.begin(), ignored.end());
  // The listed directories that an ignore rule matches themselves; the others only happen to
  // hold ignored files, which the listing names one by one. Unanswered, whatever lies below
  // them stays out, as if each were ignored.
  std::vector<std::string> directories;
  for (const auto& path : base.ignored) {
    if (path.ends_with('/')) directories.push_back(path);
  }
  const auto whole = IgnoreQuestions(git_, repo_, /*read_index=*/true).among(directories);
  if (whole) {
    std::erase_if(base.ignored, [&](const std::string& path) {
      return path.ends_with('/') && !whole->contains(path);
    });
  }
  return base;
}

RunBase record_run_base(const fs::path& repo, const Git& git) {
  RunBaseReader reader(repo, git);
  RunBase base = reader.base();
  if (base.commit) {
    if (auto counted = reader.changed_at_start(/*wait=*/true)) base.changed_at_start = *counted;
  }
  return base;
}

}  // namespace korvane::patch
