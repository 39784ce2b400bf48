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

std::shared_ptr<const StartIdentities> StartIdentities::take(const WorkTree& tree,
                                                             std::string listing) {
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
    if (in != folder_name) {
      folder_name = std::string(in);
      folder = in.empty() ? tree.open_folder(".") : tree.open_folder(in);
    }
    if (!folder) continue;
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    struct statx info {};
    if (::statx(folder.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                STATX_INO | STATX_BTIME | STATX_TYPE, &info) != 0) {
      continue;
    }
    if (auto identity = identity_of(info)) {
      taken->entries_.push_back({*identity, static_cast<std::uint32_t>(name_at)});
    }
  }
  std::sort(taken->entries_.begin(), taken->entries_.end(),
            [](const Entry& a, const Entry& b) { return a.identity.ino < b.identity.ino; });
  taken->entries_.shrink_to_fit();
  return taken;
}

std::optional<std::string_view> StartIdentities::path_of(const FileIdentity& identity) const {
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), identity.ino,
      [](const Entry& entry, std::uint64_t ino) { return entry.identity.ino < ino; });
  for (; it != entries_.end() && it->identity.ino == identity.ino; ++it) {
    if (it->identity == identity) {
      const std::string_view names = names_;
      const auto end = names.find('\0', it->name_at);
      return names.substr(it->name_at,
                          end == std::string_view::npos ? names.npos : end - it->name_at);
    }
  }
  return std::nullopt;
}

}  // namespace korvane::patch
