#pragma once

// notes_query: the read-only tool over the notes store. One call runs one store query under the
// DbState lock and answers {"kind": ..., "data": ...}. A note that does not exist is a null
// `data` (or an empty list), not an error.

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

enum class NotesQueryAction {
  ListNotes,
  GetNote,
  FindNoteByTitle,
  SearchNotes,
  ListFolders,
  ListTags,
  ListBacklinks,
  ListNotesByTag,
};

constexpr auto json_variants(const NotesQueryAction*) {
  using A = NotesQueryAction;
  return quorl::json::variants(
      std::pair{"list_notes", A::ListNotes}, std::pair{"get_note", A::GetNote},
      std::pair{"find_note_by_title", A::FindNoteByTitle},
      std::pair{"search_notes", A::SearchNotes}, std::pair{"list_folders", A::ListFolders},
      std::pair{"list_tags", A::ListTags}, std::pair{"list_backlinks", A::ListBacklinks},
      std::pair{"list_notes_by_tag", A::ListNotesByTag});
}

struct NotesQueryArgs {
  NotesQueryAction action = NotesQueryAction::ListNotes;
  std::optional<std::string> note_id;
  std::optional<std::string> title;
  std::optional<std::string> query;
  std::optional<std::string> tag;
};

constexpr auto json_fields(const NotesQueryArgs*) {
  namespace json = quorl::json;
  return json::record("NotesQueryArgs", json::field("action", &NotesQueryArgs::action),
                      json::field("note_id", &NotesQueryArgs::note_id),
                      json::field("title", &NotesQueryArgs::title),
                      json::field("query", &NotesQueryArgs::query),
                      json::field("tag", &NotesQueryArgs::tag));
}

// Kinds: "notes", "note", "note_summary", "search_hits", "folders", "tags", "backlinks".
using NotesQueryOutput = KindData;

// Runs the action's one store query on the locked connection; only the field the action needs
// is read.
tl::expected<NotesQueryOutput, std::string> execute_notes_query(db::Connection& conn,
                                                                NotesQueryArgs args);

// The tool's name, description and schema.
quorl::completion::ToolDefinition notes_query_definition();

using NotesQuery =
    DatabaseTool<"notes_query", NotesToolError, notes_query_definition, execute_notes_query>;

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(NotesQuery tool);

}  // namespace korvane::agents::tools::notes
