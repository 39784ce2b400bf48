#pragma once

// Row readers shared by the notes store's statements: columns in the order of the record's
// fields, a NULL optional column as absent, anything else strict.

#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "db/statement.hpp"
#include "modules/notes/storage.hpp"

namespace korvane::notes::storage::rows {

template <class T>
using Read = tl::expected<T, db::Error>;

// Reads columns first..first+N-1 into `fields...` in order; the first failure wins.
inline tl::expected<void, db::Error> read_into(const db::Row&, int) { return {}; }

template <class... Rest>
tl::expected<void, db::Error> read_into(const db::Row& row, int index, std::string& field,
                                        Rest&... rest);
template <class... Rest>
tl::expected<void, db::Error> read_into(const db::Row& row, int index,
                                        std::optional<std::string>& field, Rest&... rest);

template <class... Rest>
tl::expected<void, db::Error> read_into(const db::Row& row, int index, std::string& field,
                                        Rest&... rest) {
  auto value = row.text(index);
  if (!value) return tl::unexpected(std::move(value.error()));
  field = std::move(*value);
  return read_into(row, index + 1, rest...);
}

template <class... Rest>
tl::expected<void, db::Error> read_into(const db::Row& row, int index,
                                        std::optional<std::string>& field, Rest&... rest) {
  auto value = row.optional_text(index);
  if (!value) return tl::unexpected(std::move(value.error()));
  field = std::move(*value);
  return read_into(row, index + 1, rest...);
}

inline Read<NoteSummary> note_summary(const db::Row& row) {
  NoteSummary s;
  if (auto ok = read_into(row, 0, s.id, s.title, s.folder_id, s.updated_at); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return s;
}

inline Read<NoteFolder> folder(const db::Row& row) {
  NoteFolder f;
  if (auto ok = read_into(row, 0, f.id, f.name, f.parent_id, f.created_at, f.updated_at); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return f;
}

}  // namespace korvane::notes::storage::rows
