#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "patch/file_identity.hpp"
#include "patch/git.hpp"
#include "process/started_run.hpp"

namespace korvane::patch {

// Where a run started: the commit HEAD named (none in a repository without a commit, or outside
// a repository) and the untracked, not ignored files then, relative to the run's directory (the
// program's own files aside), and the paths git ignored then.
struct RunBase {
  // When the run started, by the clock files are stamped with: what was made since is new.
  std::chrono::system_clock::time_point started = {};
  std::optional<std::string> commit;
  std::set<std::string> untracked;
  // Only paths an ignore rule matches themselves: files, and directories matched as a whole
  // (with a trailing slash). A directory that merely holds nothing but ignored files is not one
  // of them, so new files the run puts there are its work.
  // Looked up by views: a deep path's every folder is looked up, without a copy of each.
  std::set<std::string, std::less<>> ignored;
  // The files tracked then, as the tree held them: a file found again under another name was
  // moved there, however stale the index's record of it.
  std::shared_ptr<const StartIdentities> identities = std::make_shared<StartIdentities>();
  // How many tracked files differed from the commit then (edited, staged or deleted): changes
  // the patch will hold though the run did not make them. None when git could not tell, or not
  // yet: RunBaseReader::changed_at_start gives it.
  std::optional<std::size_t> changed_at_start;
};

// The arguments of the git call that lists what git ignores over work_pathspec(): files, and a
// directory whose files git all ignores as one name with a trailing slash.
const std::vector<std::string>& ignored_listing_args();

// Whether `path` (relative to the run's directory) was untracked or ignored at the start: files
// the run found there are not its work.
bool there_at_start(const RunBase& base, std::string_view path);

// Which paths git ignores, by what an ignore rule matches themselves, asked of one `check-ignore
// --stdin` that stays up for every batch: the calls do not grow with the batches, and each batch
// can follow from the answers to the one before. Names go as "./{path}", so that one starting
// with ':' is a name, not pathspec magic.
class IgnoreQuestions {
 public:
  // Unless `read_index`, git leaves the index unread, which would cost a look at every entry
  // for every question: for paths that hold no tracked file, only a `.gitignore` that a sparse
  // checkout keeps in the index alone can make the answer differ.
  IgnoreQuestions(const Git& git, std::filesystem::path repo, bool read_index);

  // Those of `paths` (relative to `repo`; a directory with or without its trailing slash, given
  // back as given) that an ignore rule matches; none when git could not answer, and then for
  // every later batch too.
  std::optional<std::set<std::string>> among(const std::vector<std::string>& paths);

 private:
  const Git& git_;
  std::filesystem::path repo_;
  bool read_index_;
  std::optional<process::Dialogue> dialogue_;
  bool failed_ = false;
};

// Whether a listing's skip-worktree entries hold a `.gitignore`, whose rules git reads from the
// index while its file is not in the tree.
bool ignore_rules_in_index(const std::vector<std::string>& skip_worktree);

// Whether a directory lies inside a git work tree, and the commit HEAD names there.
struct WorkTreeHead {
  bool inside = false;
  std::optional<std::string> commit;
};

// The run's start, asked of git. When the directory is evidently the top of a work tree (a
// `.git` directory with a HEAD file, it and the directory owned by this user), git is asked only
// at `start()`, so that its processes do not slow the first request; otherwise they start at
// construction and run while the caller loads the provider row and the shell. Nothing may change
// the directory between `start()` and `base()`'s answer. Every call goes through `git`.
class RunBaseReader {
 public:
  // How long the count of changes at the start may take: it is told, not needed, and a clean
  // filter of the repository's runs for each file whose stat changed.
  static constexpr std::chrono::milliseconds kChangedLimit{3000};

  explicit RunBaseReader(std::filesystem::path repo, Git git = Git(),
                         std::chrono::milliseconds count_limit = kChangedLimit);

  // Starts git's calls unless they have started.
  void start();

  // The run's directory must exist and lie inside a git work tree, or the run could only fail
  // after it: "repo_path {path} does not exist", "repo_path {path} is not a directory",
  // "repo_path {path} is not inside a git work tree". A path that holds a line feed, as given or
  // once its links are resolved, cannot be told apart in git's answers: "repo_path {quoted path}
  // holds a line feed, which git's answers cannot carry"; one that holds a NUL: "repo_path
  // {quoted path} holds a NUL byte, which no path can carry". Git's own answer is left to
  // `confirm_work_tree` when the directory is evidently a work tree's top.
  tl::expected<void, std::string> check_work_tree();

  // The same checks with git's answer always waited for; a git that cannot run (a limit met):
  // "repo_path {quoted path} could not be looked at: {git's failure}".
  tl::expected<void, std::string> confirm_work_tree();

  // Never fails: what git cannot tell is left empty, and the patch step reports the failure.
  // The tracked files' identities are taken on a thread of their own from `start()` on (a third
  // of a second for 100,000 files, while the first answer streams in), or here where no thread
  // could start. The count of files that differed at the start is not waited for here.
  RunBase base();

  // How many tracked files differed from the commit before the first command. None while the
  // count is still being made, unless `wait`; an empty count where git could not make it in
  // time, or there is no commit. The stat listings are read with the identities; the contents
  // their stat leaves in doubt are hashed on a thread of their own, which no tool waits for. A
  // file the run wrote meanwhile counts by what its size and modification time said at the
  // start.
  std::optional<std::optional<std::size_t>> changed_at_start(bool wait);

 private:
  // What `diff-index` listed: entries that differ for certain, and those whose stat alone
  // differs, with HEAD's object.
  struct ChangedEntries {
    std::size_t certain = 0;
    std::vector<std::string> doubts;
    std::vector<std::string> head_objects;
  };

  const WorkTreeHead& head();
  void take_identities();
  // The count from `diff-index`'s raw listing.
  std::optional<std::size_t> count_changed(std::stop_token stop, const std::string& raw) const;
  std::optional<std::size_t> count_doubts(std::stop_token stop,
                                          const ChangedEntries& changed) const;
  void finish_count(std::optional<std::size_t> count);
  tl::expected<void, std::string> check_directory() const;

  std::filesystem::path repo_;
  Git git_;
  bool evident_ = false;
  bool started_ = false;
  std::optional<process::StartedRun> head_git_;
  std::optional<process::StartedRun> untracked_git_;
  std::optional<process::StartedRun> ignored_git_;
  std::optional<process::StartedRun> tracked_git_;
  std::optional<process::StartedRun> changed_git_;
  std::optional<process::StartedRun> minimal_git_;
  std::chrono::milliseconds count_limit_;
  std::shared_ptr<const StartIdentities> identities_;
  StartStamps stamps_;
  // The entries whose size or modification second differed from the index at the start; none
  // known when git could not tell.
  std::optional<std::set<std::string>> minimal_changed_;
  std::optional<std::size_t> count_;
  std::atomic<bool> count_done_{false};  // count_ is written before, and read after
  std::optional<WorkTreeHead> head_;
  // Why git could not tell where the work tree is (it could not start or finish), if so.
  std::string head_failure_;
  std::chrono::system_clock::time_point started_at_ = std::chrono::system_clock::now();
  // Last: they go first, while what they use is still there. The identities' thread may start
  // the count's, so it goes before it.
  std::jthread count_thread_;
  std::jthread identities_thread_;
};

// RunBaseReader(repo, git).base(), with the count of files changed at the start waited for.
RunBase record_run_base(const std::filesystem::path& repo, const Git& git = Git());

}  // namespace korvane::patch
