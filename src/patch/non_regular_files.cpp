#include "patch/non_regular_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>

namespace korvane::patch {
namespace {

namespace fs = std::filesystem;

bool special_mode(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// File times come from a clock that may lag the one the start was read from by a tick: a margin
// keeps what the run made from passing for older.
constexpr std::chrono::seconds kClockMargin{1};

bool stamped_since(const struct timespec& stamp, std::chrono::system_clock::time_point since) {
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
  return at + kClockMargin >= since;
}

// The folder of `path` with its trailing slash; "" for the run's directory itself.
std::string_view folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// Adds the folders of `paths`, which come in the index's order, so that a folder's paths follow
// each other.
void add_folders(const std::vector<std::string>& paths, std::set<std::string>& folders) {
  std::string_view last = "/";
  for (const auto& path : paths) {
    const std::string_view folder = folder_of(path);
    if (folder == last) continue;
    last = folder;
    folders.emplace(folder);
  }
}

bool listed(const std::vector<std::string>& sorted, const std::string& path) {
  return std::binary_search(sorted.begin(), sorted.end(), path);
}

}  // namespace

NonRegularFiles find_non_regular_files(const fs::path& repo, const PatchIndex::Listing& listing,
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
  for (const auto& folder : folders) {
    const fs::path dir = repo / folder;
    struct stat info {};
    if (!always.contains(folder) &&
        (::stat(dir.c_str(), &info) != 0 || !stamped_since(info.st_mtim, base.started))) {
      continue;
    }
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) continue;
    while (const dirent* entry = ::readdir(stream)) {
      const unsigned char type = entry->d_type;
      if (type != DT_FIFO && type != DT_SOCK && type != DT_CHR && type != DT_BLK &&
          type != DT_UNKNOWN) {
        continue;
      }
      struct stat file {};
      if (::fstatat(::dirfd(stream), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
          !special_mode(file.st_mode)) {
        continue;
      }
      std::string path = folder + entry->d_name;
      if (listed(listing.tracked, path)) {
        found.in_place.push_back(std::move(path));
      } else if (stamped_since(file.st_ctim, base.started) && !there_at_start(base, path)) {
        found.fresh.push_back(std::move(path));
      }
    }
    ::closedir(stream);
  }
  std::sort(found.in_place.begin(), found.in_place.end());
  std::sort(found.fresh.begin(), found.fresh.end());
  return found;
}

}  // namespace korvane::patch
