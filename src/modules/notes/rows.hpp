#pragma once

// Row readers shared by the notes store's statements: columns in the order of the record's
// fields, a NULL optional column as absent, anything else strict.

#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "db/query.hpp"
#include "modules/notes/storage.hpp"

namespace korvane::notes::storage::rows {

template <class T>
using Read = tl::expected<T, db::Error>;

using db::read_columns;

inline Read<NoteSummary> note_summary(const db::Row& row) {
  NoteSummary s;
  if (auto ok = read_columns(row, 0, s.id, s.title, s.folder_id, s.updated_at); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return s;
}

inline Read<NoteFolder> folder(const db::Row& row) {
  NoteFolder f;
  if (auto ok = read_columns(row, 0, f.id, f.name, f.parent_id, f.created_at, f.updated_at); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return f;
}

}  // namespace korvane::notes::storage::rows
