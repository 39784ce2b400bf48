#pragma once

// Persistent memories: durable notes about a project or a session, kept in the application
// database. Chooses the memories relevant to a text, renders them for a prompt, and stamps their
// last use. Selection and rendering are pure; only `mark_used` touches the database.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "db/connection.hpp"

namespace korvane::agents::memory {

// One row of `persistent_memories`.
struct PersistentMemory {
  std::string id;
  std::string scope;  // "session", "project" or another value
  std::string project_path;
  std::optional<std::string> session_id;
  std::string kind;  // "decision", "constraint", "work_state", ...
  std::string key;
  std::string summary;
  std::string detail;
  std::string status;  // only "active" memories are selected
  std::optional<std::string> source_session_id;
  std::optional<std::string> expires_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_used_at;
  bool operator==(const PersistentMemory&) const = default;
};

// Copies of at most `limit` active memories relevant to `query`, most relevant first.
std::vector<PersistentMemory> select_relevant(const std::vector<PersistentMemory>& memories,
                                              std::string_view query, std::size_t limit);

// One line per memory, "- [scope:kind] summary — detail"; none for an empty list.
std::optional<std::string> render_injection(const std::vector<PersistentMemory>& memories);

// Sets `last_used_at` of each distinct id to now. The caller holds the shared connection's lock.
// Stops at the first failure, whose database message is the error; earlier ids stay updated.
tl::expected<void, std::string> mark_used(db::Connection& connection,
                                          const std::vector<std::string>& ids);

}  // namespace korvane::agents::memory
