#include "patch/non_regular_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <string_view>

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

// The folders at or below `folders` (each with its trailing slash) that git ignores as a whole,
// from one listing of what it ignores there: git names such a folder with its trailing slash and
// nothing below it, while a folder that merely holds ignored files comes with them. A folder
// git cannot judge is read.
std::set<std::string> ignored_folders_below(const Git& git, const fs::path& repo,
                                            const std::vector<std::string>& folders) {
  std::set<std::string> listed;
  for (const auto& batch : path_batches(folders)) {
    std::vector<std::string> args = {
        "--literal-pathspecs", "ls-files",           "-z",          "--others",
        "--ignored",           "--exclude-standard", "--directory", "--"};
    args.insert(args.end(), batch.begin(), batch.end());
    auto ran = git.output(repo, std::move(args));
    if (!ran) continue;
    for (auto& path : split_nul(*ran)) listed.insert(std::move(path));
  }
  std::set<std::string> whole;
  for (auto it = listed.begin(); it != listed.end(); ++it) {
    if (!it->ends_with('/')) continue;
    const auto next = std::next(it);
    if (next == listed.end() || !next->starts_with(*it)) whole.insert(*it);
  }
  return whole;
}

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
  // depth, unless git ignores them: a build or an environment folder is not read. One listing
  // of what git ignores below the first of them answers for all.
  if (!scan.unlisted.empty()) {
    const std::set<std::string> ignored = ignored_folders_below(git, repo, scan.unlisted);
    // A folder below an ignored one is never reached: the ignored one is not read.
    while (!scan.unlisted.empty()) {
      const std::string folder = std::move(scan.unlisted.back());
      scan.unlisted.pop_back();
      if (!ignored.contains(folder)) scan.read(folder);
    }
  }
  std::sort(found.in_place.begin(), found.in_place.end());
  std::sort(found.fresh.begin(), found.fresh.end());
  return found;
}

}  // namespace korvane::patch
