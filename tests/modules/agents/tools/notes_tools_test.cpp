// notes_query, notes_write and notes_delete through the tool interface, on a real database.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "db/db_state.hpp"
#include "json/dump.hpp"
#include "modules/agents/tools/notes/notes_query.hpp"
#include "modules/agents/tools/notes/notes_write.hpp"
#include "modules/notes/storage.hpp"
#include "test_database.hpp"
#include "tool/tool.hpp"
#include "tool_calls.hpp"

namespace korvane::agents::tools::notes {
namespace {

using nlohmann::ordered_json;
using quorl::tool::make_tool_dyn;
using quorl::tool::ToolDyn;

// The order matters: the tests without the fixture pick tools by index, 0 for the query tool, 1
// for the write tool and 2 for the delete tool.
std::vector<std::unique_ptr<ToolDyn>> notes_tools(const app::AppHandle& app) {
  std::vector<std::unique_ptr<ToolDyn>> tools;
  tools.push_back(make_tool_dyn(NotesQuery(app)));
  tools.push_back(make_tool_dyn(NotesWrite(app)));
  tools.push_back(make_tool_dyn(NotesDelete(app)));
  return tools;
}

// Gives each test its own database and app, with the three tools built on that app. Calls go
// through the dynamic tool interface, so reading the arguments and wording the errors are tested
// along with the work on the notes.
class NotesToolsTest : public ::testing::Test {
 protected:
  NotesToolsTest() {
    // Building the tools does not need the database state, but calling them does: without it they
    // answer that DbState is unavailable.
    app_.handle().emplace<db::DbState>(database_.connect());
    tools_ = notes_tools(app_.handle());
  }

  // The reference points into tools_ and is good for as long as the fixture lives. A misspelt name
  // throws, which fails the test, instead of handing back nothing.
  const ToolDyn& tool(const std::string& name) const {
    for (const auto& t : tools_) {
      if (t->name() == name) return *t;
    }
    throw std::runtime_error("no tool " + name);
  }

  // Takes raw JSON text and gives back the answer as text, for a refused call the error's display
  // text. That suits exact comparisons and malformed arguments.
  std::string call(const std::string& name, const std::string& arguments) const {
    return test_support::call_text(tool(name), arguments);
  }

  // For calls that are expected to succeed: takes the arguments as a JSON value and gives the
  // answer back as one, with its keys in their original order.
  ordered_json call_ok(const std::string& name, const ordered_json& arguments) const {
    return test_support::call_ok(tool(name), arguments);
  }

  db::DbState& db() const { return app_.handle().state<db::DbState>(); }

  // Members are destroyed in reverse order, so the tools go first, then the app with the
  // connection it holds, and the test database last. Moving this member down would remove the
  // database while the app still holds a connection to it.
  korvane::testing::TestDatabase database_;
  app::App app_;
  std::vector<std::unique_ptr<ToolDyn>> tools_;
};

struct ErrorCase {
  std::string name;
  std::string tool;
  // Kept as raw text because some cases, such as a repeated key, could not be written as a JSON
  // value.
  std::string arguments;
  std::string error;  // the full display text
  // Lets GoogleTest show the case's name in failure messages.
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the database fixture with the parameter interface that TEST_P needs, so each case starts
// on an empty database.
class NotesToolErrors : public NotesToolsTest, public ::testing::WithParamInterface<ErrorCase> {};

// Several cases fix the order of the checks. An update without any fields complains about
// `note_id` first, a blank title is refused even when content is given, and blank values are
// reported before the database is searched for the id.
TEST_P(NotesToolErrors, AnswerWithExactText) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(call(c.tool, c.arguments), c.error);
  // A refused call writes nothing.
  auto conn = db().lock();
  // One sum over both tables is enough, as counts cannot be negative: it is zero only if both
  // tables are empty. The query yields a row even then, so there is a value to read.
  auto stmt =
      conn->prepare("SELECT (SELECT COUNT(*) FROM notes) + (SELECT COUNT(*) FROM note_folders)");
  EXPECT_EQ(**stmt->query_row([](const db::Row& r) { return r.int64(0); }), 0);
}

// Starts the errors raised by the tools themselves, while arguments that cannot be read give a
// JsonError. The text after it is compared to the letter: update_note says "Note not found", but
// move_note and notes_delete say "note not found".
const std::string kNotes = "ToolCallError: notes tool error: ";

// The column in a JsonError counts from 1 and points at the last character of the offending token.
// In {"id":5} style input the number itself is meant: for DeleteIdNumber the 5 is character 23,
// and for DeleteIdNull the word null ends at 26. For a repeated key it is the closing quote of the
// second key, character 31, before its value is read. A missing field is reported at the closing
// brace. Where a field is optional to the parser, null counts as absent, as TagNullIsAbsent shows,
// and an ideographic space counts as blank.
INSTANTIATE_TEST_SUITE_P(
    Arguments, NotesToolErrors,
    ::testing::Values(
        ErrorCase{"GetNoteWithoutId", "notes_query", R"({"action":"get_note"})",
                  kNotes + "missing required field `note_id`"},
        ErrorCase{"GetNoteBlankId", "notes_query", R"({"action":"get_note","note_id":" \t"})",
                  kNotes + "`note_id` must not be empty"},
        ErrorCase{"BacklinksBlankId", "notes_query",
                  R"({"action":"list_backlinks","note_id":"\u3000"})",
                  kNotes + "`note_id` must not be empty"},
        ErrorCase{"FindBlankTitle", "notes_query",
                  R"({"action":"find_note_by_title","title":"  "})",
                  kNotes + "`title` must not be blank"},
        ErrorCase{"SearchWithoutQuery", "notes_query", R"({"action":"search_notes"})",
                  kNotes + "missing required field `query`"},
        ErrorCase{"TagNullIsAbsent", "notes_query", R"({"action":"list_notes_by_tag","tag":null})",
                  kNotes + "missing required field `tag`"},
        ErrorCase{"CreateWithoutTitle", "notes_write", R"({"action":"create_note"})",
                  kNotes + "missing required field `title`"},
        ErrorCase{"CreateBlankTitle", "notes_write", R"({"action":"create_note","title":" "})",
                  kNotes + "`title` must not be blank"},
        ErrorCase{"CreateEmptyFolder", "notes_write",
                  R"({"action":"create_note","title":"t","folder_id":""})",
                  kNotes + "`folder_id` must not be empty"},
        ErrorCase{"CreateUnknownFolder", "notes_write",
                  R"({"action":"create_note","title":"t","folder_id":"nope"})",
                  kNotes + "FOREIGN KEY constraint failed"},
        ErrorCase{"UpdateNoIdComesFirst", "notes_write", R"({"action":"update_note"})",
                  kNotes + "missing required field `note_id`"},
        ErrorCase{"UpdateNothing", "notes_write", R"({"action":"update_note","note_id":"x"})",
                  kNotes + "update_note requires at least one of `title` or `content`"},
        ErrorCase{"UpdateBlankTitleWithContent", "notes_write",
                  R"({"action":"update_note","note_id":"x","title":" ","content":"c"})",
                  kNotes + "`title` must not be blank"},
        ErrorCase{"UpdateMissingNote", "notes_write",
                  R"({"action":"update_note","note_id":"x","title":"t"})",
                  kNotes + "Note not found"},
        ErrorCase{"MoveBlankId", "notes_write", R"({"action":"move_note","note_id":""})",
                  kNotes + "`note_id` must not be empty"},
        ErrorCase{"MoveMissingNote", "notes_write", R"({"action":"move_note","note_id":"x"})",
                  kNotes + "note not found"},
        ErrorCase{"FolderBlankName", "notes_write", R"({"action":"create_folder","name":"\n"})",
                  kNotes + "`name` must not be blank"},
        ErrorCase{"FolderBlankParent", "notes_write",
                  R"({"action":"create_folder","name":"n","parent_id":" "})",
                  kNotes + "`parent_id` must not be empty"},
        ErrorCase{"RenameChecksIdFirst", "notes_write", R"({"action":"rename_folder"})",
                  kNotes + "missing required field `folder_id`"},
        ErrorCase{"RenameMissingFolder", "notes_write",
                  R"({"action":"rename_folder","folder_id":"x","name":"n"})",
                  kNotes + "folder not found"},
        ErrorCase{"DeleteBlankId", "notes_delete", R"({"target":"note","id":"  "})",
                  kNotes + "`id` must not be empty"},
        ErrorCase{"DeleteMissingNote", "notes_delete", R"({"target":"note","id":"x"})",
                  kNotes + "note not found"},
        ErrorCase{"DeleteMissingFolder", "notes_delete", R"({"target":"folder","id":"x"})",
                  kNotes + "folder not found"},
        ErrorCase{"ActionIsCaseSensitive", "notes_query", R"({"action":"LIST_NOTES"})",
                  "JsonError: unknown variant `LIST_NOTES`, expected one of `list_notes`, "
                  "`get_note`, `find_note_by_title`, `search_notes`, `list_folders`, `list_tags`, "
                  "`list_backlinks`, `list_notes_by_tag` at line 1 column 22"},
        ErrorCase{"MissingAction", "notes_write", R"({})",
                  "JsonError: missing field `action` at line 1 column 2"},
        ErrorCase{"DuplicateKey", "notes_query", R"({"action":"list_notes","action":"list_tags"})",
                  "JsonError: duplicate field `action` at line 1 column 31"},
        ErrorCase{"DeleteIdNumber", "notes_delete", R"({"target":"note","id":5})",
                  "JsonError: invalid type: integer `5`, expected a string at line 1 column 23"},
        ErrorCase{"DeleteIdNull", "notes_delete", R"({"target":"note","id":null})",
                  "JsonError: invalid type: null, expected a string at line 1 column 26"},
        ErrorCase{"NotAnObject", "notes_write", R"("create_note")",
                  "JsonError: invalid type: string \"create_note\", expected struct "
                  "NotesWriteArgs at line 1 column 13"}),
    [](const auto& info) { return info.param.name; });

TEST_F(NotesToolsTest, WritesAndQueriesAnswerKindAndData) {
  // The spaces around the name are there on purpose: names and titles are refused when blank but
  // otherwise stored untrimmed.
  const ordered_json folder =
      call_ok("notes_write", {{"action", "create_folder"}, {"name", " Work "}});
  ASSERT_EQ(folder["kind"], "folder");
  const std::string folder_id = folder["data"]["id"];
  EXPECT_EQ(folder["data"]["name"], " Work ");
  EXPECT_EQ(folder["data"]["parent_id"], nullptr);

  // Ids are treated differently from titles. The spaces around folder_id are trimmed before use,
  // so the note lands in the folder, while the title keeps its own.
  const ordered_json note = call_ok(
      "notes_write",
      {{"action", "create_note"}, {"title", " Plan "}, {"folder_id", " " + folder_id + " "}});
  ASSERT_EQ(note["kind"], "note");
  // A reference into note, which must stay alive while data is used below.
  const ordered_json& data = note["data"];
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the answer, so this also checks their order. A
  // plain json object would sort them.
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "folder_id", "content", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(data["title"], " Plan ");
  // Content left out at creation is stored as an empty string, not as null.
  EXPECT_EQ(data["content"], "");
  EXPECT_EQ(data["folder_id"], folder_id);
  const std::string id = data["id"];

  // The result text is compact JSON, kind first.
  EXPECT_EQ(call("notes_query", R"({"action":"get_note","note_id":" )" + id + R"( "})"),
            ordered_json({{"kind", "note"}, {"data", data}}).dump());
  // Reading an unknown id is not an error: the answer has the usual kind with null as its data.
  // Updating or moving an unknown note is refused instead.
  EXPECT_EQ(call("notes_query", R"({"action":"get_note","note_id":"nope"})"),
            R"({"kind":"note","data":null})");
  EXPECT_EQ(call("notes_query", R"({"action":"list_tags"})"), R"({"kind":"tags","data":[]})");
  // An unknown note has an empty list of backlinks, the same answer as a note that nothing links
  // to.
  EXPECT_EQ(call("notes_query", R"({"action":"list_backlinks","note_id":"nope"})"),
            R"({"kind":"backlinks","data":[]})");

  // update_note keeps the title and the folder, even when a folder is given.
  const ordered_json updated = call_ok("notes_write", {{"action", "update_note"},
                                                       {"note_id", id},
                                                       {"content", "#idea [[Other]] walrus"},
                                                       {"folder_id", "ignored"}});
  EXPECT_EQ(updated["data"]["title"], " Plan ");
  EXPECT_EQ(updated["data"]["folder_id"], folder_id);
  EXPECT_EQ(updated["data"]["content"], "#idea [[Other]] walrus");
  // An empty content is a value and clears the body. It is not treated as a missing field, which
  // would be refused because neither title nor content was given.
  const ordered_json emptied =
      call_ok("notes_write", {{"action", "update_note"}, {"note_id", id}, {"content", ""}});
  EXPECT_EQ(emptied["data"]["content"], "");
  // Puts back a body with one tag and no link, which the tag count and the exact snippet below
  // depend on.
  call_ok("notes_write", {{"action", "update_note"}, {"note_id", id}, {"content", "#idea walrus"}});

  // The tag is listed without its # sign, and the emptied and rewritten body has left a count of
  // one, not two.
  const ordered_json tags = call_ok("notes_query", {{"action", "list_tags"}});
  EXPECT_EQ(tags.dump(), R"({"kind":"tags","data":[{"tag":"idea","count":1}]})");
  // The tag is passed without the # sign too. The answer has the kind "notes".
  const ordered_json by_tag =
      call_ok("notes_query", {{"action", "list_notes_by_tag"}, {"tag", "idea"}});
  EXPECT_EQ(by_tag["kind"], "notes");
  ASSERT_EQ(by_tag["data"].size(), 1u);
  EXPECT_EQ(by_tag["data"][0]["id"], id);

  // "walr" is only the start of the word, so search matches prefixes. The snippet marks the whole
  // word found, not just the typed part.
  const ordered_json hits = call_ok("notes_query", {{"action", "search_notes"}, {"query", "walr"}});
  EXPECT_EQ(hits.dump(), ordered_json({{"kind", "search_hits"},
                                       {"data",
                                        {{{"id", id},
                                          {"title", " Plan "},
                                          {"folder_id", folder_id},
                                          {"snippet", "#idea <mark>walrus</mark>"}}}}})
                             .dump());

  // Fields an action does not use are not looked at.
  EXPECT_EQ(call_ok("notes_query", {{"action", "list_notes"}, {"note_id", " "}})["data"].size(),
            1u);
  // The search by title ignores case but not the spaces at the ends: " plan " finds " Plan ",
  // while "Plan" finds nothing and answers null.
  EXPECT_EQ(
      call_ok("notes_query", {{"action", "find_note_by_title"}, {"title", " plan "}})["data"]["id"],
      id);
  EXPECT_EQ(call_ok("notes_query", {{"action", "find_note_by_title"}, {"title", "Plan"}})["data"],
            nullptr);

  // move_note without a folder takes the note out of it.
  const ordered_json moved = call_ok("notes_write", {{"action", "move_note"}, {"note_id", id}});
  EXPECT_EQ(moved["data"]["folder_id"], nullptr);
  // Returns the note to the folder, this time by naming the folder.
  const ordered_json back =
      call_ok("notes_write", {{"action", "move_note"}, {"note_id", id}, {"folder_id", folder_id}});
  EXPECT_EQ(back["data"]["folder_id"], folder_id);

  const ordered_json renamed = call_ok(
      "notes_write", {{"action", "rename_folder"}, {"folder_id", folder_id}, {"name", "Home"}});
  EXPECT_EQ(renamed["kind"], "folder");
  EXPECT_EQ(renamed["data"]["name"], "Home");
  const ordered_json folders = call_ok("notes_query", {{"action", "list_folders"}});
  EXPECT_EQ(folders["kind"], "folders");
  // The list holds exactly one folder, in the same form as the rename answered it, so the rename
  // changed the folder in place and created no second one.
  EXPECT_EQ(folders["data"], ordered_json::array({renamed["data"]}));

  // A folder target does not delete a note of that id.
  EXPECT_EQ(call("notes_delete", R"({"target":"folder","id":")" + id + R"("})"),
            kNotes + "folder not found");
  // In the raw string \t reaches the parser as a JSON escape, so the id ends in a tab and has to
  // be trimmed. The answer repeats the trimmed id and has no kind and data around it.
  EXPECT_EQ(call("notes_delete", R"({"target":"note","id":"  )" + id + R"(\t"})"),
            R"({"target":"note","id":")" + id + R"("})");
  EXPECT_EQ(call("notes_query", R"({"action":"list_notes"})"), R"({"kind":"notes","data":[]})");
  // The arguments may also come as an array in field order: target, then id. The folder is already
  // empty here, as its only note was deleted above.
  EXPECT_EQ(call("notes_delete", R"(["folder",")" + folder_id + R"("])"),
            R"({"target":"folder","id":")" + folder_id + R"("})");
  EXPECT_EQ(call("notes_query", R"({"action":"list_folders"})"), R"({"kind":"folders","data":[]})");
}

TEST_F(NotesToolsTest, BacklinksThroughTheTool) {
  const std::string target =
      call_ok("notes_write", {{"action", "create_note"}, {"title", "Target"}})["data"]["id"];
  // The link is written in lower case and carries a label after the bar. It must still lead to the
  // note titled "Target", so case is ignored and the label is not part of the title.
  const std::string source = call_ok(
      "notes_write",
      {{"action", "create_note"}, {"title", "Source"}, {"content", "[[target|t]]"}})["data"]["id"];
  EXPECT_EQ(
      call("notes_query", R"({"action":"list_backlinks","note_id":")" + target + R"("})"),
      R"({"kind":"backlinks","data":[{"source_id":")" + source + R"(","source_title":"Source"}]})");
}

// No DbState is placed in this app. The tools can still be built, and the missing state shows up
// only as an error from the call.
TEST(NotesToolsWithoutDatabase, EveryReadableCallSaysDbStateUnavailable) {
  app::App app;
  auto tools = notes_tools(app.handle());
  // Each pair holds an index into notes_tools and the arguments for that tool. The second call
  // lacks its note_id, yet the missing database is reported first.
  const std::pair<int, const char*> calls[] = {
      {0, R"({"action":"list_notes"})"},
      {0, R"({"action":"get_note"})"},  // arguments are checked under the lock
      {1, R"({"action":"create_note","title":"t"})"},
      {2, R"({"target":"note","id":"x"})"},
  };
  for (const auto& [index, arguments] : calls) {
    auto result = tools[index]->call(arguments, {});
    ASSERT_FALSE(result) << arguments;
    EXPECT_EQ(result.error().to_string(), "ToolCallError: notes tool error: DbState unavailable");
  }
  // An unknown action fails while the arguments are being read, before the database is looked for,
  // so the error is of the other kind.
  auto unreadable = tools[0]->call(R"({"action":"nope"})", {});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is_json_error());
}

TEST(NotesToolDefinitions, NamesDescriptionsAndSchemas) {
  app::App app;
  auto tools = notes_tools(app.handle());
  // Stops the test before the indexing below if a tool is missing.
  ASSERT_EQ(tools.size(), 3u);
  // The text passed in has no effect on the definition.
  const auto query = tools[0]->definition("ignored");
  EXPECT_EQ(query.name, "notes_query");
  EXPECT_EQ(query.description,
            "Query the app's notes database. Read-only. Use this to list notes, open a note, "
            "search note content, inspect folders, list tags, or find backlinks. Do not use this "
            "as a reason to suggest saving to notes; notes are opt-in and should only enter the "
            "conversation when the user asked about notes or note content.");
  // Compares the dumped text, so the order of the keys and of the actions is fixed too. Adding or
  // moving an action in the tool means changing this string.
  EXPECT_EQ(
      quorl::json::dump(query.parameters),
      R"({"type":"object","required":["action"],"properties":{"action":{"type":"string","enum":)"
      R"(["list_notes","get_note","find_note_by_title","search_notes","list_folders","list_tags",)"
      R"("list_backlinks","list_notes_by_tag"],"description":"Read-only notes action to perform."},)"
      R"("note_id":{"type":"string","description":"Required for `get_note` and `list_backlinks`."},)"
      R"("title":{"type":"string","description":"Required for `find_note_by_title`."},)"
      R"("query":{"type":"string","description":"Required for `search_notes`."},)"
      R"("tag":{"type":"string","description":"Required for `list_notes_by_tag`."}},)"
      R"("additionalProperties":false})");

  const auto write = tools[1]->definition("");
  EXPECT_EQ(write.name, "notes_write");
  EXPECT_EQ(write.description,
            "Create or update notes and note folders. Only call this when the user explicitly "
            "asked to create, save, edit, move, or rename a note or folder in the current "
            "request. Do not suggest these actions proactively.");
  // Only `action` is required by the schema, since the other needs depend on the action. They are
  // described in words here and enforced when the tool runs, as the CreateWithoutTitle case shows.
  EXPECT_EQ(
      quorl::json::dump(write.parameters),
      R"({"type":"object","required":["action"],"properties":{"action":{"type":"string","enum":)"
      R"(["create_note","update_note","move_note","create_folder","rename_folder"],)"
      R"("description":"Mutating notes action to perform."},)"
      R"("note_id":{"type":"string","description":"Required for `update_note` and `move_note`."},)"
      R"("title":{"type":"string","description":"Required for `create_note`; optional for `update_note`."},)"
      R"("content":{"type":"string","description":"Optional note body for `create_note`; optional updated body for `update_note`."},)"
      R"("folder_id":{"type":"string","description":"Optional folder id for `create_note`; folder id for `move_note`; folder id for `rename_folder`."},)"
      R"("name":{"type":"string","description":"Required for `create_folder` and `rename_folder`."},)"
      R"("parent_id":{"type":"string","description":"Optional parent folder id for `create_folder`."}},)"
      R"("additionalProperties":false})");

  const auto del = tools[2]->definition("");
  EXPECT_EQ(del.name, "notes_delete");
  EXPECT_EQ(del.description,
            "Delete a note or note folder. Only call this when the user directly asked to delete "
            "that note or folder in the current request. Never offer deletion as a suggestion.");
  // Both fields are needed for any deletion, so here the schema can require them outright.
  EXPECT_EQ(
      quorl::json::dump(del.parameters),
      R"({"type":"object","required":["target","id"],"properties":{"target":{"type":"string",)"
      R"("enum":["note","folder"],"description":"Whether to delete a note or a folder."},)"
      R"("id":{"type":"string","description":"The note or folder id to delete."}},)"
      R"("additionalProperties":false})");
}

}  // namespace
}  // namespace korvane::agents::tools::notes
