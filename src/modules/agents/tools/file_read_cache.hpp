#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>

#include "files/file_io.hpp"

namespace korvane::agents::tools {

using files::ModifiedTime;

struct ReadStamp {
  ModifiedTime modified;
  bool partial = false;  // the read did not cover the whole file
};

// The read-before-edit rule: per (session id, canonical path) the modification time seen at the
// last full or partial read, or stored by an edit after its write. A shared handle: the shell
// registers one as a state and every copy addresses the same map. Entries are never removed.
// Thread-safe; the lock is held for one lookup or one insert only.
class FileReadCache {
 public:
  FileReadCache();

  // Nothing when the session may edit the file whose current modification time is `modified`;
  // otherwise the refusal text for the model.
  tl::expected<void, std::string> check_edit_allowed(std::string_view session_id,
                                                     std::string_view path,
                                                     ModifiedTime modified) const;
  // Inserts or replaces the entry for (session id, path).
  void record(std::string_view session_id, std::string_view path, ModifiedTime modified,
              bool partial) const;

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const;
  };
  struct Shared {
    std::mutex mutex;
    std::unordered_map<std::pair<std::string, std::string>, ReadStamp, KeyHash> entries;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::agents::tools
