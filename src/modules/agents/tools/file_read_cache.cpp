/*
 * Decides whether a session may edit a file, by comparing the file's current modification time
 * with the one stored by record. check_edit_allowed only looks entries up, so record must have run
 * for the same session and path first. Both lock the mutex in the shared state, which copies of
 * the handle have in common.
 */
#include "modules/agents/tools/file_read_cache.hpp"

#include <functional>

namespace korvane::agents::tools {

FileReadCache::FileReadCache() : shared_(std::make_shared<Shared>()) {}

std::size_t FileReadCache::KeyHash::operator()(
    const std::pair<std::string, std::string>& key) const {
  std::size_t a = std::hash<std::string>{}(key.first);
  std::size_t b = std::hash<std::string>{}(key.second);
  // Mixing shifted bits of the first hash into the second makes the order of the parts count; a
  // plain XOR would give 0 for every pair of equal strings.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

tl::expected<void, std::string> FileReadCache::check_edit_allowed(std::string_view session_id,
                                                                  std::string_view path,
                                                                  ModifiedTime modified) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->entries.find({std::string(session_id), std::string(path)});
  if (found == shared_->entries.end()) {
    return tl::unexpected(
        std::string("File has not been read yet. Read it first before editing it."));
  }
  // Tested before the time, so a partly read file that has also changed gets this message.
  if (found->second.partial) {
    return tl::unexpected(std::string(
        "File was partially read (offset/limit specified). Read the full file before editing "
        "it."));
  }
  // Any difference refuses the edit, an older time included.
  if (found->second.modified != modified) {
    return tl::unexpected(std::string(
        "File has been modified since it was last read. Read it again before editing."));
  }
  return {};
}

void FileReadCache::record(std::string_view session_id, std::string_view path,
                           ModifiedTime modified, bool partial) const {
  std::lock_guard lock(shared_->mutex);
  // The newest stamp replaces the old one, so a partial read after a full one blocks edits until
  // the file is recorded as fully read again.
  shared_->entries.insert_or_assign({std::string(session_id), std::string(path)},
                                    ReadStamp{modified, partial});
}

}  // namespace korvane::agents::tools
