/*
 * Answers one read-only question about the notes database per call. execute_notes_query picks the
 * case for the action, checks the one argument that case needs, and runs a single store query.
 * `answer` then wraps the result under a kind name or passes the store's error on. The definition
 * at the end describes the same actions to the model, so its list of names has to match
 * json_variants in the header.
 */
#include "modules/agents/tools/notes/notes_query.hpp"

#include <utility>

#include "modules/agents/tools/schema.hpp"
#include "modules/notes/links.hpp"
#include "modules/notes/storage.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools::notes {
namespace {

namespace store = korvane::notes::storage;

constexpr std::string_view kDescription =
    "Query the app's notes database. Read-only. Use this to list notes, open a note, search note "
    "content, inspect folders, list tags, or find backlinks. Do not use this as a reason to "
    "suggest saving to notes; notes are opt-in and should only enter the conversation when the "
    "user asked about notes or note content.";

// The store's answer as this tool's output, or the store's message unchanged.
template <class T>
tl::expected<NotesQueryOutput, std::string> answer(const char* kind, store::Result<T> result) {
  // The error is tested first because reading the value of a failed result is not allowed. Success
  // with nothing found still goes on to kind_data.
  if (!result) return tl::unexpected(std::move(result.error()));
  return kind_data(kind, *result);
}

}  // namespace

tl::expected<NotesQueryOutput, std::string> execute_notes_query(db::Connection& conn,
                                                                NotesQueryArgs args) {
  using A = NotesQueryAction;
  // Each case returns, and an argument that fails its check returns before the store is queried. A
  // new action needs a case here, a name in json_variants and an entry in the schema.
  switch (args.action) {
    case A::ListNotes:
      return answer("notes", store::list_notes(conn));
    case A::GetNote: {
      auto id = require_trimmed(args.note_id, "note_id");
      if (!id) return tl::unexpected(std::move(id.error()));
      return answer("note", store::get_note(conn, *id));
    }
    case A::FindNoteByTitle: {
      auto title = require_nonblank(args.title, "title");
      if (!title) return tl::unexpected(std::move(title.error()));
      return answer("note_summary", store::find_note_by_title(conn, *title));
    }
    case A::SearchNotes: {
      auto query = require_nonblank(args.query, "query");
      if (!query) return tl::unexpected(std::move(query.error()));
      return answer("search_hits", store::search_notes(conn, *query));
    }
    case A::ListFolders:
      return answer("folders", store::list_folders(conn));
    case A::ListTags:
      return answer("tags", store::list_tags(conn));
    case A::ListBacklinks: {
      auto id = require_trimmed(args.note_id, "note_id");
      if (!id) return tl::unexpected(std::move(id.error()));
      return answer("backlinks", store::list_backlinks(conn, *id));
    }
    case A::ListNotesByTag: {
      auto tag = require_nonblank(args.tag, "tag");
      if (!tag) return tl::unexpected(std::move(tag.error()));
      // Shares the kind "notes" with the full listing, so a reader of the output cannot tell the
      // two apart by kind.
      return answer("notes", store::list_notes_by_tag(conn, *tag));
    }
  }
  // Reached only if `action` holds a value outside the enumerators.
  return tl::unexpected(std::string("unknown notes action"));
}

// Only `action` is marked as required, since the other fields depend on it. The schema states that
// dependence in the descriptions alone; execute_notes_query enforces it.
quorl::completion::ToolDefinition notes_query_definition() {
  using schema::property;
  return {std::string(NotesQuery::NAME), std::string(kDescription),
          schema::object(
              {"action"},
              nlohmann::ordered_json{
                  {"action",
                   property("string", "Read-only notes action to perform.",
                            {"list_notes", "get_note", "find_note_by_title", "search_notes",
                             "list_folders", "list_tags", "list_backlinks", "list_notes_by_tag"})},
                  {"note_id", property("string", "Required for `get_note` and `list_backlinks`.")},
                  {"title", property("string", "Required for `find_note_by_title`.")},
                  {"query", property("string", "Required for `search_notes`.")},
                  {"tag", property("string", "Required for `list_notes_by_tag`.")}})};
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(NotesQuery tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools::notes
