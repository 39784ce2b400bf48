#pragma once

// notes_write and notes_delete: the mutating tools over the notes store. Every argument is
// checked before the first write; the existence check, the change and the read-back of one call
// run under one hold of the DbState lock.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "app/app_handle.hpp"
#include "completion/request.hpp"
#include "db/connection.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/database_tool.hpp"
#include "modules/agents/tools/notes/arguments.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools::notes {

enum class NotesWriteAction { CreateNote, UpdateNote, MoveNote, CreateFolder, RenameFolder };

constexpr auto json_variants(const NotesWriteAction*) {
  using A = NotesWriteAction;
  return quorl::json::variants(
      std::pair{"create_note", A::CreateNote}, std::pair{"update_note", A::UpdateNote},
      std::pair{"move_note", A::MoveNote}, std::pair{"create_folder", A::CreateFolder},
      std::pair{"rename_folder", A::RenameFolder});
}

struct NotesWriteArgs {
  NotesWriteAction action = NotesWriteAction::CreateNote;
  std::optional<std::string> note_id;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> folder_id;
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
};

constexpr auto json_fields(const NotesWriteArgs*) {
  namespace json = quorl::json;
  return json::record("NotesWriteArgs", json::field("action", &NotesWriteArgs::action),
                      json::field("note_id", &NotesWriteArgs::note_id),
                      json::field("title", &NotesWriteArgs::title),
                      json::field("content", &NotesWriteArgs::content),
                      json::field("folder_id", &NotesWriteArgs::folder_id),
                      json::field("name", &NotesWriteArgs::name),
                      json::field("parent_id", &NotesWriteArgs::parent_id));
}

// Kinds: "note" with the note, "folder" with the folder.
using NotesWriteOutput = KindData;

tl::expected<NotesWriteOutput, std::string> execute_notes_write(db::Connection& conn,
                                                                NotesWriteArgs args);

// The tool's name, description and schema.
quorl::completion::ToolDefinition notes_write_definition();

using NotesWrite =
    DatabaseTool<"notes_write", NotesToolError, notes_write_definition, execute_notes_write>;

enum class NotesDeleteTarget { Note, Folder };

constexpr auto json_variants(const NotesDeleteTarget*) {
  return quorl::json::variants(std::pair{"note", NotesDeleteTarget::Note},
                               std::pair{"folder", NotesDeleteTarget::Folder});
}

struct NotesDeleteArgs {
  NotesDeleteTarget target = NotesDeleteTarget::Note;
  std::string id;  // required, unlike the other tools' optional fields
};

constexpr auto json_fields(const NotesDeleteArgs*) {
  namespace json = quorl::json;
  return json::record("NotesDeleteArgs", json::field("target", &NotesDeleteArgs::target),
                      json::field("id", &NotesDeleteArgs::id));
}

// {"target": ..., "id": the trimmed id that was deleted}
struct NotesDeleteOutput {
  NotesDeleteTarget target = NotesDeleteTarget::Note;
  std::string id;
};

constexpr auto json_fields(const NotesDeleteOutput*) {
  namespace json = quorl::json;
  return json::record("NotesDeleteOutput", json::field("target", &NotesDeleteOutput::target),
                      json::field("id", &NotesDeleteOutput::id));
}

tl::expected<NotesDeleteOutput, std::string> execute_notes_delete(db::Connection& conn,
                                                                  NotesDeleteArgs args);

// The tool's name, description and schema.
quorl::completion::ToolDefinition notes_delete_definition();

using NotesDelete =
    DatabaseTool<"notes_delete", NotesToolError, notes_delete_definition, execute_notes_delete>;

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(NotesWrite tool);
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(NotesDelete tool);

}  // namespace korvane::agents::tools::notes
