/*
 * Carries out the mutating notes actions and describes them to the model. A write call is
 * dispatched on its action to one helper, which checks the arguments, calls the store and wraps
 * the resulting note or folder as kind data. A delete call makes its own checks and answers with
 * the target and id. Argument and store failures alike come back as message strings. Move, rename
 * and delete look the row up before changing it, so an unknown id ends the call before the change;
 * the helpers share nothing but the connection.
 */
#include "modules/agents/tools/notes/notes_write.hpp"

#include <utility>

#include "modules/agents/tools/schema.hpp"
#include "modules/notes/storage.hpp"
#include "text/unicode.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools::notes {
namespace {

namespace store = korvane::notes::storage;

// Goes to the model as part of the tool definition. The wording ties a call to an explicit user
// request, so changing it changes when the model writes.
constexpr std::string_view kWriteDescription =
    "Create or update notes and note folders. Only call this when the user explicitly asked to "
    "create, save, edit, move, or rename a note or folder in the current request. Do not suggest "
    "these actions proactively.";

constexpr std::string_view kDeleteDescription =
    "Delete a note or note folder. Only call this when the user directly asked to delete that "
    "note or folder in the current request. Never offer deletion as a suggestion.";

// Has the same error type as the execute functions, so a helper's result can be returned from
// `execute_notes_write` as it is.
template <class T>
using Out = tl::expected<T, std::string>;

// Turns a store result into tool output: a store error passes through with its message unchanged,
// a note is tagged "note". The parameter is taken by value so that the error can be moved out.
Out<KindData> note_output(store::Result<store::Note> note) {
  if (!note) return tl::unexpected(std::move(note.error()));
  return kind_data("note", *note);
}

Out<KindData> folder_output(store::Result<store::NoteFolder> folder) {
  if (!folder) return tl::unexpected(std::move(folder.error()));
  return kind_data("folder", *folder);
}

// The note with this id; `missing` when there is none.
store::Result<store::Note> existing_note(db::Connection& conn, const std::string& id,
                                         const char* missing) {
  // The lookup has two layers: the outer result fails when the store does, and the inner optional
  // is empty when no row has this id. Both must be tested before the double dereference below.
  auto note = store::get_note(conn, id);
  if (!note) return tl::unexpected(std::move(note.error()));
  if (!*note) return tl::unexpected(std::string(missing));
  return std::move(**note);
}

// The folder counterpart of `existing_note`, with the same split between a store error and an
// absent row. `missing` lets a caller word the first lookup and the read-back differently.
store::Result<store::NoteFolder> existing_folder(db::Connection& conn, const std::string& id,
                                                 const char* missing) {
  auto folder = store::get_folder(conn, id);
  if (!folder) return tl::unexpected(std::move(folder.error()));
  if (!*folder) return tl::unexpected(std::string(missing));
  return std::move(**folder);
}

// Needs a title that is not blank; the folder is optional. Both are checked before the insert, so
// a bad argument leaves the store untouched.
Out<KindData> create_note(db::Connection& conn, const NotesWriteArgs& args) {
  auto title = require_nonblank(args.title, "title");
  if (!title) return tl::unexpected(std::move(title.error()));
  auto folder = optional_trimmed(args.folder_id, "folder_id");
  if (!folder) return tl::unexpected(std::move(folder.error()));
  // An absent `content` is stored as an empty body, not reported as an error.
  return note_output(store::insert_note(conn, *title, *folder, args.content.value_or("")));
}

// Changes title, body or both. The optionals are handed to the store as they came, so it can tell
// an absent field from an empty one.
Out<KindData> update_note(db::Connection& conn, const NotesWriteArgs& args) {
  auto id = require_trimmed(args.note_id, "note_id");
  if (!id) return tl::unexpected(std::move(id.error()));
  // Tests presence, not emptiness: a `content` of "" with no title passes, while a call carrying
  // only `note_id` is refused.
  if (!args.title && !args.content) {
    return tl::unexpected(std::string("update_note requires at least one of `title` or `content`"));
  }
  // Trimming serves this check only. A title of "  " is refused, but " Plan " goes to the store
  // with its spaces.
  if (args.title && quorl::text::trim_unicode_whitespace(*args.title).empty()) {
    return tl::unexpected(std::string("`title` must not be blank"));
  }
  // `folder_id` is not read by this action; `KeepFolder` stands in its place, and a change of
  // folder goes through `move_note`.
  return note_output(store::update_note(conn, *id, args.title, args.content, store::KeepFolder{}));
}

// Checks, looks up, moves and reads back, in that order. The read-back is needed because the
// result of the store's move is used only for its error, while the tool must return the note.
Out<KindData> move_note(db::Connection& conn, const NotesWriteArgs& args) {
  auto id = require_trimmed(args.note_id, "note_id");
  if (!id) return tl::unexpected(std::move(id.error()));
  auto folder = optional_trimmed(args.folder_id, "folder_id");
  if (!folder) return tl::unexpected(std::move(folder.error()));
  // Makes an unknown id fail as "note not found" before the move is tried; the note fetched here
  // is dropped, since it still shows the old folder.
  if (auto found = existing_note(conn, *id, "note not found"); !found) {
    return tl::unexpected(std::move(found.error()));
  }
  if (auto moved = store::move_note(conn, *id, *folder); !moved) {
    return tl::unexpected(std::move(moved.error()));
  }
  // A different message from the first lookup, so that a note which vanished after a successful
  // move can be told from an id that never matched.
  return note_output(existing_note(conn, *id, "Moved note missing"));
}

// Needs a name that is not blank; `parent_id` may be left out. The store's insert returns the
// folder itself, so no read-back is needed.
Out<KindData> create_folder(db::Connection& conn, const NotesWriteArgs& args) {
  auto name = require_nonblank(args.name, "name");
  if (!name) return tl::unexpected(std::move(name.error()));
  auto parent = optional_trimmed(args.parent_id, "parent_id");
  if (!parent) return tl::unexpected(std::move(parent.error()));
  return folder_output(store::insert_folder(conn, *name, *parent));
}

// Here `folder_id` names the folder to rename, whereas `create_note` and `move_note` use it for
// the folder that holds the note.
Out<KindData> rename_folder(db::Connection& conn, const NotesWriteArgs& args) {
  auto id = require_trimmed(args.folder_id, "folder_id");
  if (!id) return tl::unexpected(std::move(id.error()));
  auto name = require_nonblank(args.name, "name");
  if (!name) return tl::unexpected(std::move(name.error()));
  // As in `move_note`, the lookup gives an unknown id its own message, and the folder is fetched
  // again after the change so that the output carries the new name.
  if (auto found = existing_folder(conn, *id, "folder not found"); !found) {
    return tl::unexpected(std::move(found.error()));
  }
  if (auto renamed = store::rename_folder(conn, *id, *name); !renamed) {
    return tl::unexpected(std::move(renamed.error()));
  }
  return folder_output(existing_folder(conn, *id, "Renamed folder missing"));
}

}  // namespace

// Picks the helper for the action. Arguments that the action does not use are ignored: a
// `parent_id` sent with `rename_folder`, for example, has no effect and raises no error.
tl::expected<NotesWriteOutput, std::string> execute_notes_write(db::Connection& conn,
                                                                NotesWriteArgs args) {
  switch (args.action) {
    case NotesWriteAction::CreateNote:
      return create_note(conn, args);
    case NotesWriteAction::UpdateNote:
      return update_note(conn, args);
    case NotesWriteAction::MoveNote:
      return move_note(conn, args);
    case NotesWriteAction::CreateFolder:
      return create_folder(conn, args);
    case NotesWriteAction::RenameFolder:
      return rename_folder(conn, args);
  }
  // Reached only if `action` holds a value outside the enum. The switch has no default, which lets
  // a compiler warn when a new action is added without a case.
  return tl::unexpected(std::string("unknown notes action"));
}

// Deletes one note or folder after confirming that it exists. The lookup comes first because
// afterwards there would be no row left to tell a deletion from an unknown id.
tl::expected<NotesDeleteOutput, std::string> execute_notes_delete(db::Connection& conn,
                                                                  NotesDeleteArgs args) {
  // The trimmed id is used for the lookup, the deletion and the answer alike: " n1 " acts on "n1"
  // and reports "n1".
  const std::string id(quorl::text::trim_unicode_whitespace(args.id));
  if (id.empty()) return tl::unexpected(std::string("`id` must not be empty"));
  if (args.target == NotesDeleteTarget::Folder) {
    if (auto found = existing_folder(conn, id, "folder not found"); !found) {
      return tl::unexpected(std::move(found.error()));
    }
    if (auto deleted = store::delete_folder(conn, id); !deleted) {
      return tl::unexpected(std::move(deleted.error()));
    }
  } else {
    if (auto found = existing_note(conn, id, "note not found"); !found) {
      return tl::unexpected(std::move(found.error()));
    }
    if (auto deleted = store::delete_note(conn, id); !deleted) {
      return tl::unexpected(std::move(deleted.error()));
    }
  }
  return NotesDeleteOutput{args.target, id};
}

// Only `action` is marked as required, because the other fields depend on it. What each action
// needs is stated in the descriptions and enforced by the helpers, so the two must be changed
// together. The listed action names must also match those in `json_variants`.
quorl::completion::ToolDefinition notes_write_definition() {
  using schema::property;
  return {
      std::string(NotesWrite::NAME), std::string(kWriteDescription),
      schema::object(
          {"action"},
          nlohmann::ordered_json{
              {"action", property("string", "Mutating notes action to perform.",
                                  {"create_note", "update_note", "move_note", "create_folder",
                                   "rename_folder"})},
              {"note_id", property("string", "Required for `update_note` and `move_note`.")},
              {"title",
               property("string", "Required for `create_note`; optional for `update_note`.")},
              {"content", property("string",
                                   "Optional note body for `create_note`; optional updated body "
                                   "for `update_note`.")},
              {"folder_id", property("string",
                                     "Optional folder id for `create_note`; folder id for "
                                     "`move_note`; folder id for `rename_folder`.")},
              {"name", property("string", "Required for `create_folder` and `rename_folder`.")},
              {"parent_id",
               property("string", "Optional parent folder id for `create_folder`.")}})};
}

// Both fields are required here, as no deletion can do without either. The target names must match
// `json_variants` for `NotesDeleteTarget`.
quorl::completion::ToolDefinition notes_delete_definition() {
  using schema::property;
  return {std::string(NotesDelete::NAME), std::string(kDeleteDescription),
          schema::object({"target", "id"},
                         nlohmann::ordered_json{
                             {"target", property("string", "Whether to delete a note or a folder.",
                                                 {"note", "folder"})},
                             {"id", property("string", "The note or folder id to delete.")}})};
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(NotesWrite tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(NotesDelete tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools::notes
