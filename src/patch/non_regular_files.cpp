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

std::chrono::system_clock::time_point time_of(const struct timespec& stamp) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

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
  const WorkTree& tree;
  const PatchIndex::Listing& listing;
  const RunBase& base;
  // Folders git lists a path in or below: read on their own.
  const std::set<std::string>& folders;
  NonRegularFiles& found;
  // Folders stamped since the start in which git lists nothing: only FIFOs, sockets, devices,
  // ignored files and empty folders can be there.
  std::vector<std::string> unlisted = {};

  void read(const std::string& folder) {
    // Through no link: a folder a link took the place of is no folder of the tree.
    process::Fd fd = tree.open_folder(folder);
    if (!fd) return;
    DIR* stream = ::fdopendir(fd.get());
    if (stream == nullptr) return;
    fd.release();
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

}  // namespace

bool stamped_since(const struct timespec& stamp, std::chrono::system_clock::time_point since) {
  return time_of(stamp) + std::chrono::seconds(1) >= since;
}

bool written_after(const struct timespec& stamp, std::chrono::system_clock::time_point since) {
  return time_of(stamp) > since;
}

NonRegularFiles find_non_regular_files(const Git& git, const fs::path& repo, const WorkTree& tree,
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
  FolderScan scan{tree, listing, base, folders, found};
  for (const auto& folder : folders) {
    if (!always.contains(folder)) {
      const auto info = folder.empty() ? tree.look(".") : tree.look(folder);
      if (!info || !stamped_since(info->st_mtim, base.started)) continue;
    }
    scan.read(folder);
  }
  // The folders the run made that git lists nothing in, and those below them, whatever their
  // depth, unless git ignores them: a build or an environment folder is not read. Level by
  // level, each level's folders asked about at once.
  // The folders asked about are new and hold no tracked file: the index need not be read.
  IgnoreQuestions ignored(git, repo, ignore_rules_in_index(listing.skip_worktree));
  while (!scan.unlisted.empty()) {
    const std::vector<std::string> level = std::exchange(scan.unlisted, {});
    // A folder git cannot judge counts as not ignored: it is read.
    const auto left_alone = ignored.among(level).value_or(std::set<std::string>{});
    for (const auto& folder : level) {
      if (!left_alone.contains(folder)) scan.read(folder);
    }
  }
  // New special files that git ignores are no one's concern; those git cannot judge are named.
  if (auto left_alone = ignored.among(found.fresh)) {
    std::erase_if(found.fresh, [&](const std::string& path) { return left_alone->contains(path); });
  }
  std::sort(found.in_place.begin(), found.in_place.end());
  std::sort(found.fresh.begin(), found.fresh.end());
  return found;
}

}  // namespace korvane::patch
