/*
 * Reads and writes notes and folders through bound SQL statements, and keeps each note's tag and
 * link rows in step with its content. Inserting and updating a note follow one path: derive tags
 * and link targets, write the note row and then the derived rows in one transaction, then fetch
 * the stored note so the caller gets the timestamps the database holds. Moves, renames and deletes
 * run a single statement and do not report whether a row matched. Rows are read by column
 * position, so each SELECT list must keep the order of its reader.
 */
#include "modules/notes/storage.hpp"

#include <utility>

#include "base/uuid.hpp"
#include "db/query.hpp"
#include "modules/notes/links.hpp"
#include "modules/notes/rows.hpp"

namespace korvane::notes::storage {
namespace {

// read_note takes these columns by position from 0; a column added here needs its field at the
// same place there.
constexpr std::string_view kGetNote =
    "SELECT id, title, folder_id, content, created_at, updated_at FROM notes WHERE id = ?1";
// rows::folder reads this order, and list_folders repeats the list in its own statement, so the
// three change together.
constexpr std::string_view kGetFolder =
    "SELECT id, name, parent_id, created_at, updated_at FROM note_folders WHERE id = ?1";

using db::in_transaction;
using db::query_all;
using db::query_one;
using db::run;

rows::Read<Note> read_note(const db::Row& row) {
  Note n;
  if (auto ok = rows::read_columns(row, 0, n.id, n.title, n.folder_id, n.content, n.created_at,
                                   n.updated_at);
      !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return n;
}

// Must run inside the caller's transaction: when the link rows fail after the tag rows went in,
// only the rollback removes the tags. It adds rows without clearing old ones.
Result<void> write_derived_rows(db::Connection& conn, std::string_view id,
                                const std::vector<std::string>& tags,
                                const std::vector<std::string>& links) {
  if (auto ok = write_tag_rows(conn, id, tags); !ok) return ok;
  return write_link_rows(conn, id, links);
}

// get_note reports an absent row as success holding nullopt; here that becomes the error text
// `missing`, while a database error passes through unchanged.
Result<Note> read_back(db::Connection& conn, const std::string& id, const char* missing) {
  auto note = get_note(conn, id);
  if (!note) return tl::unexpected(std::move(note.error()));
  if (!*note) return tl::unexpected(std::string(missing));
  return std::move(**note);
}

}  // namespace

Result<std::optional<Note>> get_note(db::Connection& conn, std::string_view id) {
  return query_one(conn, kGetNote, read_note, id);
}

// datetime('now') gives text like "2024-01-31 09:05:00", so sorting it as text sorts by time.
// Notes stamped within the same second have no defined order among themselves.
Result<std::vector<NoteSummary>> list_notes(db::Connection& conn) {
  return query_all(conn,
                   "SELECT id, title, folder_id, updated_at FROM notes ORDER BY updated_at DESC",
                   rows::note_summary);
}

Result<Note> insert_note(db::Connection& conn, std::string_view title,
                         const std::optional<std::string>& folder_id, std::string_view content) {
  // Made before the write because the note row, its derived rows and the read-back all need the
  // same key.
  const std::string id = base::random_uuid();
  const auto tags = extract_tags(content);
  const auto links = extract_wiki_links(content);
  auto written = in_transaction(conn, [&]() -> Result<void> {
    auto inserted =
        run(conn, "INSERT INTO notes (id, title, folder_id, content) VALUES (?1, ?2, ?3, ?4)", id,
            title, folder_id, content);
    if (!inserted) return inserted;
    return write_derived_rows(conn, id, tags, links);
  });
  if (!written) return tl::unexpected(std::move(written.error()));
  // Runs after the transaction has ended, so an error from here does not undo the stored note.
  return read_back(conn, id, "Inserted note missing");
}

Result<Note> update_note(db::Connection& conn, std::string_view id,
                         const std::optional<std::string>& title,
                         const std::optional<std::string>& content, const FolderChoice& folder) {
  auto current = get_note(conn, id);
  if (!current) return tl::unexpected(std::move(current.error()));
  if (!*current) return tl::unexpected(std::string("Note not found"));
  const Note& note = **current;
  // Both arms are const lvalues, so the two references bind to the argument or into `current`
  // without a copy; `current` must stay alive and unmoved until the UPDATE has run. A present but
  // empty string counts as a value and replaces the stored one.
  const std::string& new_title = title ? *title : note.title;
  const std::string& new_content = content ? *content : note.content;
  // ClearFolder needs no branch, because new_folder starts absent. For a note in folder "a",
  // KeepFolder writes "a", ClearFolder writes no folder, and the string "b" writes "b".
  std::optional<std::string> new_folder;
  if (std::holds_alternative<KeepFolder>(folder)) {
    new_folder = note.folder_id;
  } else if (const auto* set = std::get_if<std::string>(&folder)) {
    new_folder = *set;
  }
  const auto tags = extract_tags(new_content);
  const auto links = extract_wiki_links(new_content);
  auto written = in_transaction(conn, [&]() -> Result<void> {
    auto updated = run(conn,
                       "UPDATE notes SET title = ?1, content = ?2, folder_id = ?3, "
                       "updated_at = datetime('now') WHERE id = ?4",
                       new_title, new_content, new_folder, id);
    if (!updated) return updated;
    // The row writers keep what is already there, so the old rows must go first. When "#a #b"
    // becomes "#b", both tags are deleted and only "b" is written again. Links are cleared by
    // source_id, which leaves other notes' links to this one alone.
    if (auto ok = run(conn, "DELETE FROM note_tags WHERE note_id = ?1", id); !ok) return ok;
    if (auto ok = run(conn, "DELETE FROM note_links WHERE source_id = ?1", id); !ok) return ok;
    return write_derived_rows(conn, id, tags, links);
  });
  if (!written) return tl::unexpected(std::move(written.error()));
  return read_back(conn, std::string(id), "Updated note missing");
}

// Stamps updated_at, so a moved note rises in list_notes. Tags and links stay as they are, since
// they depend only on content.
Result<void> move_note(db::Connection& conn, std::string_view id,
                       const std::optional<std::string>& folder_id) {
  return run(conn, "UPDATE notes SET folder_id = ?1, updated_at = datetime('now') WHERE id = ?2",
             folder_id, id);
}

Result<void> delete_note(db::Connection& conn, std::string_view id) {
  return run(conn, "DELETE FROM notes WHERE id = ?1", id);
}

Result<std::optional<NoteFolder>> get_folder(db::Connection& conn, std::string_view id) {
  return query_one(conn, kGetFolder, rows::folder, id);
}

Result<std::vector<NoteFolder>> list_folders(db::Connection& conn) {
  return query_all(conn,
                   "SELECT id, name, parent_id, created_at, updated_at FROM note_folders ORDER BY "
                   "name COLLATE NOCASE ASC",
                   rows::folder);
}

// A single INSERT needs no transaction of its own; the second query fetches the timestamps, which
// the INSERT does not name.
Result<NoteFolder> insert_folder(db::Connection& conn, std::string_view name,
                                 const std::optional<std::string>& parent_id) {
  const std::string id = base::random_uuid();
  auto inserted = run(conn, "INSERT INTO note_folders (id, name, parent_id) VALUES (?1, ?2, ?3)",
                      id, name, parent_id);
  if (!inserted) return tl::unexpected(std::move(inserted.error()));
  auto folder = get_folder(conn, id);
  if (!folder) return tl::unexpected(std::move(folder.error()));
  if (!*folder) return tl::unexpected(std::string("Query returned no rows"));
  return std::move(**folder);
}

// Notes and subfolders refer to a folder by id, so changing its name leaves those references
// intact.
Result<void> rename_folder(db::Connection& conn, std::string_view id, std::string_view name) {
  return run(conn, "UPDATE note_folders SET name = ?1, updated_at = datetime('now') WHERE id = ?2",
             name, id);
}

Result<void> delete_folder(db::Connection& conn, std::string_view id) {
  return run(conn, "DELETE FROM note_folders WHERE id = ?1", id);
}

}  // namespace korvane::notes::storage
