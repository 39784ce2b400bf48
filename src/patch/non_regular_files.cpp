#include "patch/non_regular_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace korvane::patch {
namespace {

namespace fs = std::filesystem;

bool special_mode(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// The folder of `path` with its trailing slash; "" for the run's directory itself.
std::string_view folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// Adds the folders of `paths`, and the folders above them, which come in the index's order, so
// that a folder's paths follow each other.
void add_folders(const std::vector<std::string>& paths, std::set<std::string>& folders) {
  std::string_view last = "/";
  for (const auto& path : paths) {
    std::string_view folder = folder_of(path);
    if (folder == last) continue;
    last = folder;
    // Stops at the first folder already known: those above it are known too.
    while (!folder.empty() && folders.emplace(folder).second) {
      folder = folder_of(folder.substr(0, folder.size() - 1));
    }
  }
}

bool listed(const std::vector<std::string>& sorted, const std::string& path) {
  return std::binary_search(sorted.begin(), sorted.end(), path);
}

struct FolderScan {
  const std::filesystem::path& repo;
  const PatchIndex::Listing& listing;
  const RunBase& base;
  // Folders git lists a path in or below: read on their own.
  const std::set<std::string>& folders;
  NonRegularFiles& found;
  // Folders stamped since the start in which git lists nothing: only FIFOs, sockets, devices,
  // ignored files and empty folders can be there.
  std::vector<std::string> unlisted = {};

  void read(const std::string& folder) {
    DIR* stream = ::opendir((repo / folder).c_str());
    if (stream == nullptr) return;
    while (const dirent* entry = ::readdir(stream)) {
      const unsigned char type = entry->d_type;
      if (type == DT_REG || type == DT_LNK) continue;
      const std::string_view name = entry->d_name;
      if (type == DT_DIR && (name == "." || name == "..")) continue;
      struct stat file {};
      if (::fstatat(::dirfd(stream), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = folder + entry->d_name;
      if (S_ISDIR(file.st_mode)) {
        // A repository's own git directory, a submodule's files and the program's own are no
        // one's work here.
        if (name == ".git" || (folder.empty() && name == kOwnFilesDir) ||
            listed(listing.tracked, path)) {
          continue;
        }
        path += '/';
        if (!folders.contains(path) && stamped_since(file.st_mtim, base.started) &&
            !there_at_start(base, path)) {
          unlisted.push_back(std::move(path));
        }
        continue;
      }
      if (!special_mode(file.st_mode)) continue;
      if (listed(listing.tracked, path)) {
        found.in_place.push_back(std::move(path));
      } else if (stamped_since(file.st_ctim, base.started) && !there_at_start(base, path)) {
        found.fresh.push_back(std::move(path));
      }
    }
    ::closedir(stream);
  }
};

// Which new folders git ignores, asked of one `check-ignore` that stays up for the whole search:
// the folders of each level go in one batch, so the calls do not grow with the depth, and git
// walks nothing. A folder git cannot judge (the call failed) counts as not ignored: it is read.
class IgnoredFolders {
 public:
  IgnoredFolders(const Git& git, const fs::path& repo) : git_(git), repo_(repo) {}

  std::set<std::string> among(const std::vector<std::string>& folders) {
    std::set<std::string> ignored;
    if (failed_ || folders.empty()) return ignored;
    if (!dialogue_) {
      auto started =
          git_.dialogue(repo_, {"check-ignore", "--stdin", "-z", "--verbose", "--non-matching"},
                        {{"GIT_FLUSH", "1"}});
      if (!started) {
        failed_ = true;
        return ignored;
      }
      dialogue_.emplace(std::move(*started));
    }
    std::string questions;
    for (const auto& folder : folders) {
      // "./" keeps a leading ':' from reading as pathspec magic, which check-ignore refuses;
      // the trailing slash goes: git finds out itself that it is a folder.
      questions.append("./").append(folder, 0, folder.size() - 1).push_back('\0');
    }
    // Four fields a folder, in the order asked: the rule's source, its line, the rule and the
    // name; the first three empty when no rule matches.
    auto answer = dialogue_->exchange(questions, '\0', 4 * folders.size());
    if (!answer) {
      failed_ = true;
      return ignored;
    }
    const auto fields = split_nul(*answer);
    for (std::size_t i = 0; i < folders.size() && 4 * i + 2 < fields.size(); ++i) {
      const std::string& rule = fields[4 * i + 2];
      // A negated rule that matches keeps the folder in.
      if (!rule.empty() && rule[0] != '!') ignored.insert(folders[i]);
    }
    return ignored;
  }

 private:
  const Git& git_;
  const fs::path& repo_;
  std::optional<process::Dialogue> dialogue_;
  bool failed_ = false;
};

}  // namespace

bool stamped_since(const struct timespec& stamp, std::chrono::system_clock::time_point since) {
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
  return at + std::chrono::seconds(1) >= since;
}

NonRegularFiles find_non_regular_files(const Git& git, const fs::path& repo,
                                       const PatchIndex::Listing& listing,
                                       const std::vector<std::string>& changed,
                                       const RunBase& base) {
  // Every folder of a changed file is read, whenever it changed: a special file there fails the
  // diff.
  std::set<std::string> always;
  add_folders(changed, always);
  std::set<std::string> folders = {""};
  for (const auto* paths : {&listing.tracked, &listing.untracked}) {
    add_folders(*paths, folders);
  }
  folders.insert(always.begin(), always.end());

  NonRegularFiles found;
  FolderScan scan{repo, listing, base, folders, found};
  for (const auto& folder : folders) {
    struct stat info {};
    if (!always.contains(folder) && (::stat((repo / folder).c_str(), &info) != 0 ||
                                     !stamped_since(info.st_mtim, base.started))) {
      continue;
    }
    scan.read(folder);
  }
  // The folders the run made that git lists nothing in, and those below them, whatever their
  // depth, unless git ignores them: a build or an environment folder is not read. Level by
  // level, each level's folders asked about at once.
  IgnoredFolders ignored(git, repo);
  while (!scan.unlisted.empty()) {
    const std::vector<std::string> level = std::exchange(scan.unlisted, {});
    const std::set<std::string> left_alone = ignored.among(level);
    for (const auto& folder : level) {
      if (!left_alone.contains(folder)) scan.read(folder);
    }
  }
  std::sort(found.in_place.begin(), found.in_place.end());
  std::sort(found.fresh.begin(), found.fresh.end());
  return found;
}

}  // namespace korvane::patch
