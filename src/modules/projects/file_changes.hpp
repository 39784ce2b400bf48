#pragma once

// Rows of the `file_changes` table: per chat session and file path, the diff from the
// session's baseline to the file's current content. Every operation runs on a connection the
// caller has locked (the shared one of DbState) and gives SQLite's message on failure.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "db/connection.hpp"

namespace korvane::projects::file_changes {

struct FileChange {
  std::string id;
  std::string session_id;
  std::string tool;
  std::string path;  // as the tool received it
  std::string diff;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  std::string created_at;  // as stored; empty when it could not be read back
  std::string updated_at;
};

// The "chat-file-diff" payload: id, session_id, tool, path, additions, deletions, diff,
// created_at, updated_at.
nlohmann::ordered_json to_json(const FileChange& change);

struct StoredBaseline {
  std::string id;
  // Absent when it is `known` byte for byte (so a large baseline is not read back).
  std::optional<std::string> baseline_content;
};

// The first row of (session, path), or none. `known` is valid UTF-8 (an edit's checked read).
tl::expected<std::optional<StoredBaseline>, std::string> find_by_session_path(
    db::Connection& conn, std::string_view session_id, std::string_view path,
    std::string_view known);
// The stamps a write gives the row.
struct Timestamps {
  std::string created_at;
  std::string updated_at;
};

// Adds the row of `change` with its session baseline.
tl::expected<Timestamps, std::string> insert_new(db::Connection& conn, const FileChange& change,
                                                 std::string_view baseline_content);
// Replaces tool, counts and diff, and stamps updated_at. None when no row has the id.
tl::expected<std::optional<Timestamps>, std::string> update_existing(db::Connection& conn,
                                                                     const FileChange& change);
tl::expected<void, std::string> delete_by_id(db::Connection& conn, std::string_view id);

}  // namespace korvane::projects::file_changes
