/*
 * Records the tracked files as a run finds them, so that a file can later be looked up by its
 * identity and a stamp by its old path. One walk over the listing makes one statx call per path it
 * can reach and fills both tables from it. The tables hold offsets into a single stored listing,
 * which the stamps keep alive by sharing ownership. Identities are sorted by inode and stamps stay
 * in listing order, as their binary searches need.
 */
#include "patch/file_identity.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "patch/work_tree.hpp"

namespace korvane::patch {

std::optional<FileIdentity> identity_of(const struct statx& info) {
  if ((info.stx_mask & STATX_BTIME) == 0 || (info.stx_mask & STATX_INO) == 0) return std::nullopt;
  return FileIdentity{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino,
                      info.stx_btime.tv_sec, info.stx_btime.tv_nsec};
}

std::optional<FileStamp> stamp_of(const struct statx& info) {
  // Every bit must be set, not just some: a field left unfilled would compare equal between two
  // looks and hide a change.
  if ((info.stx_mask & kStampLook) != kStampLook) return std::nullopt;
  return FileStamp{makedev(info.stx_dev_major, info.stx_dev_minor),
                   info.stx_ino,
                   info.stx_ctime.tv_sec,
                   info.stx_ctime.tv_nsec,
                   info.stx_mtime.tv_sec,
                   info.stx_mtime.tv_nsec,
                   info.stx_size,
                   info.stx_mode};
}

std::optional<FileStamp> StartStamps::of(std::string_view path) const {
  if (!names_) return std::nullopt;
  // The listing is in the index's order, which sorts paths bytewise.
  const auto it = std::lower_bound(stamps_.begin(), stamps_.end(), path,
                                   [&](const auto& entry, std::string_view wanted) {
                                     return names_->name_at(entry.first) < wanted;
                                   });
  // lower_bound stops at the first name not below `path`: with "a" and "c" listed, "b" lands on
  // "c", so the name is compared again.
  if (it == stamps_.end() || names_->name_at(it->first) != path) return std::nullopt;
  return it->second;
}

// In "a\0b/c\0" offset 2 gives "b/c"; a last path without its NUL runs to the end.
std::string_view StartIdentities::name_at(std::uint32_t at) const {
  const std::string_view names = names_;
  const auto end = names.find('\0', at);
  return names.substr(at, end == std::string_view::npos ? names.npos : end - at);
}

std::shared_ptr<const StartIdentities> StartIdentities::take(const WorkTree& tree,
                                                             std::string listing,
                                                             StartStamps* stamps) {
  if (stamps != nullptr) {
    stamps->stamps_.clear();
    stamps->began_ = std::chrono::system_clock::now();
  }
  auto taken = std::make_shared<StartIdentities>();
  taken->names_ = std::move(listing);
  const std::string_view names = taken->names_;
  // Sorted paths keep a folder's files together but for its subfolders' between them: the last
  // folder opened serves every run of its files.
  std::string folder_name = "\x01";
  process::Fd folder;
  for (std::size_t at = 0; at < names.size();) {
    auto end = names.find('\0', at);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view path = names.substr(at, end - at);
    const std::size_t name_at = at;
    at = end + 1;
    if (path.empty()) continue;
    const auto slash = path.rfind('/');
    const std::string_view in = slash == std::string_view::npos ? "" : path.substr(0, slash);
    // For a.txt, src/a.c and src/b.c this opens "." and then src once. The starting name differs
    // from the "" of a top-level path, so that the first one opens its folder too.
    if (in != folder_name) {
      folder_name = std::string(in);
      folder = in.empty() ? tree.open_folder(".") : tree.open_folder(in);
    }
    // folder_name is already set, so the next files of a folder that would not open are skipped
    // without another try.
    if (!folder) continue;
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    struct statx info {};
    // The stamp costs no other call: the same look asks for it.
    const unsigned asked = STATX_INO | STATX_BTIME | STATX_TYPE | (stamps ? kStampLook : 0U);
    if (::statx(folder.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, asked,
                &info) != 0) {
      continue;
    }
    // Identity and stamp are kept independently: a file without a birth time can still have a
    // stamp.
    if (auto identity = identity_of(info)) {
      taken->entries_.push_back({*identity, static_cast<std::uint32_t>(name_at)});
    }
    if (auto stamp = stamps ? stamp_of(info) : std::nullopt) {
      stamps->stamps_.emplace_back(static_cast<std::uint32_t>(name_at), *stamp);
    }
  }
  std::sort(taken->entries_.begin(), taken->entries_.end(),
            [](const Entry& a, const Entry& b) { return a.identity.ino < b.identity.ino; });
  taken->entries_.shrink_to_fit();
  if (stamps != nullptr) stamps->names_ = taken;
  return taken;
}

std::optional<std::string_view> StartIdentities::path_of(const FileIdentity& identity) const {
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), identity.ino,
      [](const Entry& entry, std::uint64_t ino) { return entry.identity.ino < ino; });
  // Files on different devices can share an inode number, so the whole run of equal inodes is
  // compared: among 5, 7, 7, 9 a search for 7 checks both and stops at 9.
  for (; it != entries_.end() && it->identity.ino == identity.ino; ++it) {
    if (it->identity == identity) return name_at(it->name_at);
  }
  return std::nullopt;
}

}  // namespace korvane::patch
