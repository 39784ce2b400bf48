#pragma once

// The notes store: notes and note folders in the application database.
//
// Every operation takes the open connection first; the caller holds it locked (DbState) for the
// whole call. Statements are prepared per call and take their values as bound parameters only.
// A failure is the database's own message text, unchanged; the store's own texts are "Note not
// found", "Inserted note missing" and "Updated note missing". A lookup of one row by id that
// finds none answers std::nullopt, which is not an error. Arguments are not checked here (the
// notes tools do that); a value the schema refuses fails with the database's message.
//
// `insert_note` and `update_note` derive the note's tags and wiki-link targets from its content
// (links.hpp) and write them with the note row in one transaction: a failure leaves none of the
// three behind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "json/record.hpp"

namespace korvane::notes::storage {

struct Note {
  std::string id;
  std::string title;
  std::optional<std::string> folder_id;
  std::string content;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const Note&, const Note&) = default;
};

struct NoteSummary {
  std::string id;
  std::string title;
  std::optional<std::string> folder_id;
  std::string updated_at;
  friend bool operator==(const NoteSummary&, const NoteSummary&) = default;
};

struct NoteFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const NoteFolder&, const NoteFolder&) = default;
};

struct NoteSearchHit {
  std::string id;
  std::string title;
  std::optional<std::string> folder_id;
  std::string snippet;
  friend bool operator==(const NoteSearchHit&, const NoteSearchHit&) = default;
};

struct Backlink {
  std::string source_id;
  std::string source_title;
  friend bool operator==(const Backlink&, const Backlink&) = default;
};

struct TagCount {
  std::string tag;
  std::int64_t count = 0;
  friend bool operator==(const TagCount&, const TagCount&) = default;
};

// JSON forms: the fields in order, an absent optional as null.
constexpr auto json_fields(const Note*) {
  namespace json = quorl::json;
  return json::record(
      "Note", json::field("id", &Note::id), json::field("title", &Note::title),
      json::field("folder_id", &Note::folder_id), json::field("content", &Note::content),
      json::field("created_at", &Note::created_at), json::field("updated_at", &Note::updated_at));
}
constexpr auto json_fields(const NoteSummary*) {
  namespace json = quorl::json;
  return json::record("NoteSummary", json::field("id", &NoteSummary::id),
                      json::field("title", &NoteSummary::title),
                      json::field("folder_id", &NoteSummary::folder_id),
                      json::field("updated_at", &NoteSummary::updated_at));
}
constexpr auto json_fields(const NoteFolder*) {
  namespace json = quorl::json;
  return json::record("NoteFolder", json::field("id", &NoteFolder::id),
                      json::field("name", &NoteFolder::name),
                      json::field("parent_id", &NoteFolder::parent_id),
                      json::field("created_at", &NoteFolder::created_at),
                      json::field("updated_at", &NoteFolder::updated_at));
}
constexpr auto json_fields(const NoteSearchHit*) {
  namespace json = quorl::json;
  return json::record("NoteSearchHit", json::field("id", &NoteSearchHit::id),
                      json::field("title", &NoteSearchHit::title),
                      json::field("folder_id", &NoteSearchHit::folder_id),
                      json::field("snippet", &NoteSearchHit::snippet));
}
constexpr auto json_fields(const Backlink*) {
  namespace json = quorl::json;
  return json::record("Backlink", json::field("source_id", &Backlink::source_id),
                      json::field("source_title", &Backlink::source_title));
}
constexpr auto json_fields(const TagCount*) {
  namespace json = quorl::json;
  return json::record("TagCount", json::field("tag", &TagCount::tag),
                      json::field("count", &TagCount::count));
}

template <class T>
using Result = tl::expected<T, std::string>;

// The folder of an updated note: keep it, take the note out of every folder, or set it.
struct KeepFolder {};
struct ClearFolder {};
using FolderChoice = std::variant<KeepFolder, ClearFolder, std::string>;

Result<std::optional<Note>> get_note(db::Connection& conn, std::string_view id);
// All notes, most recently updated first.
Result<std::vector<NoteSummary>> list_notes(db::Connection& conn);
// The stored note, with a new id and the table's timestamps.
Result<Note> insert_note(db::Connection& conn, std::string_view title,
                         const std::optional<std::string>& folder_id, std::string_view content);
// Absent title or content keeps the stored one. Always rewrites the row, its tags and links and
// `updated_at`, even when nothing changed.
Result<Note> update_note(db::Connection& conn, std::string_view id,
                         const std::optional<std::string>& title,
                         const std::optional<std::string>& content, const FolderChoice& folder);
// These four succeed when the id has no row.
Result<void> move_note(db::Connection& conn, std::string_view id,
                       const std::optional<std::string>& folder_id);
Result<void> delete_note(db::Connection& conn, std::string_view id);

Result<std::optional<NoteFolder>> get_folder(db::Connection& conn, std::string_view id);
// All folders of every level in one list, by name ignoring the case of ASCII letters.
Result<std::vector<NoteFolder>> list_folders(db::Connection& conn);
// The stored folder. A failed read-back leaves the inserted row in place.
Result<NoteFolder> insert_folder(db::Connection& conn, std::string_view name,
                                 const std::optional<std::string>& parent_id);
Result<void> rename_folder(db::Connection& conn, std::string_view id, std::string_view name);
Result<void> delete_folder(db::Connection& conn, std::string_view id);

}  // namespace korvane::notes::storage
