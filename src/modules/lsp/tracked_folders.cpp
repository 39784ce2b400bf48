/*
 * Answers whether a folder holds tracked files from a set of folder paths that one git listing
 * fills. holds_tracked_files works under the mutex and refreshes the set through ask_git_locked,
 * which finds the index path on the first question only and lists files on each refresh. With no
 * index path there is no listing, so the set stays empty and every answer is false.
 */
#include "modules/lsp/tracked_folders.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "modules/lsp/indexed_symbol.hpp"
#include "process/run.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;

constexpr auto kGitLimit = std::chrono::seconds(10);

// git in the root, with the settings that keep its answer ours.
process::Command git_command(const fs::path& root, std::vector<std::string> args) {
  // Keeps git from consulting a file system monitor that the repository's configuration may name.
  std::vector<std::string> all = {"-c", "core.fsmonitor=false"};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  process::Command command{"git", std::move(all), root};
  command.hide_own_settings = true;
  return command;
}

}  // namespace

TrackedFolders::TrackedFolders(fs::path root) : root_(std::move(root)) {}

std::optional<TrackedFolders::IndexStamp> TrackedFolders::index_stamp() const {
  struct stat info {};
  // Two absent stamps compare equal, so an index that stays missing does not cause a new listing
  // on every question.
  if (!index_ || ::stat(index_->c_str(), &info) != 0) return std::nullopt;
  return IndexStamp{info.st_dev, info.st_ino, info.st_mtim, info.st_size};
}

void TrackedFolders::ask_git_locked() {
  if (!asked_) {
    // Set before git runs, so a failed lookup is not repeated.
    asked_ = true;
    const auto found = process::run(git_command(root_, {"rev-parse", "--git-path", "index"}),
                                    process::RunOptions{.timeout = kGitLimit});
    if (found && found->status.code == 0) {
      // git ends the path with a line break, which must not become part of the file name. An
      // absolute path replaces root_ when the two are joined.
      std::string text = found->out.bytes;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // Relative to the folder git ran in.
      if (!text.empty()) index_ = root_ / fs::path(text);
    }
  }
  if (!index_) return;
  // Taken before the listing: an index replaced while git runs then differs from this stamp, and
  // the next question lists again.
  stamp_ = index_stamp();
  folders_.clear();
  // Only the files inside folders of the skip list: nothing else is asked about.
  std::vector<std::string> args = {"ls-files", "-z", "--"};
  for (const auto name : kSkippedDirNames) args.push_back(fmt::format(":(glob)**/{}/**", name));
  const auto listed =
      process::run(git_command(root_, std::move(args)), process::RunOptions{.timeout = kGitLimit});
  if (!listed || listed->status.code != 0) return;
  std::string_view rest = listed->out.bytes;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view file = rest.substr(0, end);
    for (size_t slash = file.find('/'); slash != std::string_view::npos;
         slash = file.find('/', slash + 1)) {
      // For "a/build/gen/x.c" this adds "a", "a/build" and "a/build/gen", but not the file itself.
      if (!folders_.contains(file.substr(0, slash))) folders_.emplace(file.substr(0, slash));
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
}

bool TrackedFolders::holds_tracked_files(std::string_view relative_dir) {
  std::lock_guard lock(mutex_);
  if (!asked_ || (index_ && index_stamp() != stamp_)) ask_git_locked();
  return folders_.contains(relative_dir);
}

}  // namespace korvane::lsp
