// The notes store on a real database file with the application schema.
#include "modules/notes/storage.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "modules/notes/links.hpp"
#include "statement_counter.hpp"
#include "test_database.hpp"

namespace korvane::notes::storage {
namespace {

using korvane::testing::StatementCounter;
using korvane::testing::TestDatabase;

// Each test runs on a database of its own, so counts over whole tables see only what that test
// wrote.
class NotesStoreTest : public ::testing::Test {
 protected:
  // A failed insert is recorded and an empty note returned. The fatal `ASSERT_` macros cannot be
  // used here because they return without a value.
  Note insert(const std::string& title, const std::string& content,
              const std::optional<std::string>& folder = std::nullopt) {
    auto note = insert_note(conn_, title, folder, content);
    EXPECT_TRUE(note) << note.error();
    return note ? *note : Note{};
  }

  // Stamps a fixed time, so that orders by `updated_at` do not depend on the clock.
  void stamp(const std::string& id, const std::string& updated_at) {
    // A failure here leaves only this helper, and the test goes on, marked as failed.
    ASSERT_TRUE(conn_.execute("UPDATE notes SET updated_at = ?1 WHERE id = ?2", updated_at, id));
  }

  // The outer value tells whether the query ran and the inner one whether there was a row. If
  // either is missing the result is -1, which no COUNT gives.
  std::int64_t count(const std::string& sql) {
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt);
    auto n = stmt->query_row([](const db::Row& r) { return r.int64(0); });
    EXPECT_TRUE(n && *n);
    return n && *n ? **n : -1;
  }

  // Sorted in SQL, so that the expected lists do not depend on the order of insertion.
  std::vector<std::string> tag_rows(const std::string& note_id) {
    auto stmt = conn_.prepare("SELECT tag FROM note_tags WHERE note_id = ?1 ORDER BY tag");
    auto tags = stmt->query_all([](const db::Row& r) { return r.text(0); }, note_id);
    EXPECT_TRUE(tags);
    return tags ? *tags : std::vector<std::string>{};
  }

  TestDatabase database_;
  // Declared after `database_`, since it is opened from it; members are destroyed in reverse, so
  // the connection closes first.
  db::Connection conn_ = database_.connect();
};

TEST_F(NotesStoreTest, InsertReturnsStoredNoteWithNewIdAndDefaults) {
  const Note note = insert("  Plan ", "body #x [[Other]]");
  // The form of a random UUID: the third group starts with the version 4, and the fourth with 8,
  // 9, a or b for the variant.
  EXPECT_TRUE(RE2::FullMatch(note.id,
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << note.id;
  EXPECT_EQ(note.title, "  Plan ");
  EXPECT_EQ(note.content, "body #x [[Other]]");
  EXPECT_EQ(note.folder_id, std::nullopt);
  // Text in this form sorts in the order of time, which the lists and comparisons by `updated_at`
  // rely on.
  EXPECT_TRUE(RE2::FullMatch(note.created_at, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))
      << note.created_at;
  EXPECT_EQ(note.updated_at, note.created_at);
  EXPECT_EQ(tag_rows(note.id), std::vector<std::string>{"x"});
  // The target is stored in lower case, `[[Other]]` as `other`, while the note's content keeps its
  // capitals.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_links WHERE target_title = 'other'"), 1);

  auto read = get_note(conn_, note.id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, note);
  EXPECT_NE(insert("Plan", "").id, note.id);
}

// A missing id is not an error: the call succeeds with no value or an empty list. Hence the two
// steps in each check, first that it succeeded and then what it holds.
TEST_F(NotesStoreTest, LookupsOfMissingIdsAreAbsent) {
  auto note = get_note(conn_, "nope");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, std::nullopt);
  auto folder = get_folder(conn_, "nope");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, std::nullopt);
  auto backlinks = list_backlinks(conn_, "nope");
  ASSERT_TRUE(backlinks);
  EXPECT_TRUE(backlinks->empty());
  auto notes = list_notes(conn_);
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->empty());
}

TEST_F(NotesStoreTest, UpdateOfMissingNoteWritesNothing) {
  // Created just before the call, so that it counts the statements of the update alone.
  StatementCounter counter(conn_);
  auto updated = update_note(conn_, "nope", "t", "c", KeepFolder{});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "Note not found");
  EXPECT_EQ(counter.count(), 1u);  // only the lookup
}

TEST_F(NotesStoreTest, UpdateMergesFieldsAndRewritesTagsAndLinks) {
  auto folder = insert_folder(conn_, "Work", std::nullopt);
  ASSERT_TRUE(folder) << folder.error();
  const Note note = insert("Title", "#old #keep #keep [[Gone]]", folder->id);
  // Stored times have whole seconds, so a refresh within the second of the insert would not show.
  // A stamp far in the past makes it visible.
  stamp(note.id, "2000-01-01 00:00:00");

  // Nothing given: row, tags and links rewritten from the unchanged content, time refreshed.
  ASSERT_TRUE(conn_.execute("DELETE FROM note_tags"));
  // The tag rows were just deleted behind the store's back, so they can come back only if the
  // update derives them again from the content.
  auto same = update_note(conn_, note.id, std::nullopt, std::nullopt, KeepFolder{});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->title, "Title");
  EXPECT_EQ(same->folder_id, folder->id);
  EXPECT_GT(same->updated_at, "2000-01-01 00:00:00");
  EXPECT_EQ(tag_rows(note.id), (std::vector<std::string>{"keep", "old"}));

  // Fields without a value keep what is stored. The folder has three choices, to keep it, to clear
  // it or to set an id, because a plain missing value could not tell keeping from clearing.
  auto changed = update_note(conn_, note.id, std::nullopt, "#keep [[New]]", ClearFolder{});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->title, "Title");
  EXPECT_EQ(changed->content, "#keep [[New]]");
  EXPECT_EQ(changed->folder_id, std::nullopt);
  EXPECT_EQ(tag_rows(note.id), std::vector<std::string>{"keep"});
  // The link rows are replaced, not added to: the target of the former content is gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_links WHERE target_title = 'gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_links WHERE target_title = 'new'"), 1);

  // An empty title is a value like any other and is stored; only a missing one means no change.
  auto moved = update_note(conn_, note.id, "", std::nullopt, std::string(folder->id));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->title, "");
  EXPECT_EQ(moved->content, "#keep [[New]]");
  EXPECT_EQ(moved->folder_id, folder->id);
}

// A write that the database refuses part-way leaves nothing of the note behind.
TEST_F(NotesStoreTest, FailedWriteRollsBackNoteTagsLinksAndIndex) {
  // Refuses just the link row aimed at `bad`, which makes a write fail in the middle on demand.
  // The same write without that link succeeds, as the note `Kept` shows further down.
  ASSERT_TRUE(conn_.execute_batch(
      "CREATE TRIGGER refuse_link BEFORE INSERT ON note_links WHEN new.target_title = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'link refused'); END;"));

  auto inserted = insert_note(conn_, "Doomed", std::nullopt, "#doomed zebra [[ok]] [[bad]]");
  ASSERT_FALSE(inserted);
  // The text raised by the trigger reaches the caller unchanged.
  EXPECT_EQ(inserted.error(), "link refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_tags"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_links"), 0);
  // The search index must be undone with the rows, or a search would find a note that does not
  // exist.
  auto hits = search_notes(conn_, "zebra");
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_TRUE(hits->empty());

  const Note note = insert("Kept", "#before giraffe [[ok]]");
  auto updated = update_note(conn_, note.id, "Changed", "#after zebra [[bad]]", KeepFolder{});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "link refused");
  auto read = get_note(conn_, note.id);
  ASSERT_TRUE(read && *read);
  // The whole note is compared, so the time of the last change must be the old one as well.
  EXPECT_EQ(**read, note);
  EXPECT_EQ(tag_rows(note.id), std::vector<std::string>{"before"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_links WHERE target_title = 'ok'"), 1);
  EXPECT_TRUE(search_notes(conn_, "zebra")->empty());
  // The index entry of the former content is back in place, not merely the new one absent.
  EXPECT_EQ(search_notes(conn_, "giraffe")->size(), 1u);
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(insert_note(conn_, "Next", std::nullopt, ""));
}

// These writes run without a lookup, and touching no row counts as success. `update_note` differs:
// it reads the note first and reports a missing one.
TEST_F(NotesStoreTest, SingleStatementWritesIgnoreMissingRows) {
  EXPECT_TRUE(move_note(conn_, "nope", std::string("f")));
  EXPECT_TRUE(delete_note(conn_, "nope"));
  EXPECT_TRUE(rename_folder(conn_, "nope", "x"));
  EXPECT_TRUE(delete_folder(conn_, "nope"));
  // Nor does any of them create the row it did not find.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes") + count("SELECT COUNT(*) FROM note_folders"), 0);
}

TEST_F(NotesStoreTest, MoveChangesOnlyFolderAndDeleteDropsDerivedRows) {
  auto folder = insert_folder(conn_, "F", std::nullopt);
  ASSERT_TRUE(folder);
  const Note note = insert("N", "#t [[x]] kangaroo");
  ASSERT_TRUE(move_note(conn_, note.id, folder->id));
  EXPECT_EQ((*get_note(conn_, note.id))->folder_id, folder->id);
  EXPECT_EQ(tag_rows(note.id), std::vector<std::string>{"t"});

  // For an existing note the folder must exist, as the foreign key is enforced. The move of a
  // missing note to `f` in the test above succeeds only because no row changes.
  auto refused = move_note(conn_, note.id, std::string("no-such-folder"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "FOREIGN KEY constraint failed");

  ASSERT_TRUE(delete_note(conn_, note.id));
  // Both counts must be zero: tags and links go with the note that they were derived from.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_tags") + count("SELECT COUNT(*) FROM note_links"), 0);
  EXPECT_TRUE(list_tags(conn_)->empty());
  EXPECT_TRUE(search_notes(conn_, "kangaroo")->empty());
}

TEST_F(NotesStoreTest, FoldersListFlatByAsciiCaseInsensitiveName) {
  auto top = insert_folder(conn_, "Banana", std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->parent_id, std::nullopt);
  auto child = insert_folder(conn_, "apple", top->id);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parent_id, top->id);
  ASSERT_TRUE(insert_folder(conn_, "\xC3\x84pfel", std::nullopt));  // Ä sorts by code point
  ASSERT_TRUE(insert_folder(conn_, "cherry", std::nullopt));

  auto folders = list_folders(conn_);
  ASSERT_TRUE(folders);
  std::vector<std::string> names;
  for (const auto& f : *folders) names.push_back(f.name);
  // In plain byte order `Banana` would precede `apple`, as B is 0x42 and a is 0x61. The child
  // folder stands in the same list as the top ones; its parent does not affect its place.
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "cherry", "\xC3\x84pfel"}));

  ASSERT_TRUE(rename_folder(conn_, child->id, "Zed"));
  EXPECT_EQ((*get_folder(conn_, child->id))->name, "Zed");

  // Deleting a folder keeps what it held.
  const Note inside = insert("in", "", top->id);
  ASSERT_TRUE(delete_folder(conn_, top->id));
  // The note and the child folder stay and only lose their reference to the deleted folder: the
  // one has no folder now, the other no parent.
  EXPECT_EQ((*get_note(conn_, inside.id))->folder_id, std::nullopt);
  EXPECT_EQ((*get_folder(conn_, child->id))->parent_id, std::nullopt);
}

TEST_F(NotesStoreTest, NotesListsOrderByUpdatedTime) {
  const Note a = insert("A", "#shared");
  const Note b = insert("B", "#shared #only");
  const Note c = insert("C", "");
  // The three inserts can fall within one second and would then tie. The stamps fix the order as
  // B, A, C, newest first, which differs from the order of insertion.
  stamp(a.id, "2024-01-02 00:00:00");
  stamp(b.id, "2024-01-03 00:00:00");
  stamp(c.id, "2024-01-01 00:00:00");

  auto all = list_notes(conn_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // A summary has id, title, folder and time, but not the content.
  EXPECT_EQ((*all)[0], (NoteSummary{b.id, "B", std::nullopt, "2024-01-03 00:00:00"}));
  EXPECT_EQ((*all)[1].id, a.id);
  EXPECT_EQ((*all)[2].id, c.id);

  auto tagged = list_notes_by_tag(conn_, "shared");
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->size(), 2u);
  EXPECT_EQ((*tagged)[0].id, b.id);
  EXPECT_EQ((*tagged)[1].id, a.id);
  // Tags are stored without their marker, so a search that includes it finds nothing.
  EXPECT_TRUE(list_notes_by_tag(conn_, "#shared")->empty());
}

TEST_F(NotesStoreTest, TagCountsGroupByExactText) {
  // Both notes carry `memo`, which makes its count 2; `Memo` in the first note is counted apart.
  insert("1", "#memo #Memo");
  insert("2", "#memo #alpha");
  auto tags = list_tags(conn_);
  ASSERT_TRUE(tags);
  // memo and Memo are equal to the ordering, so either may come first; they stay two entries.
  const std::vector<TagCount> lower_first{{"alpha", 1}, {"memo", 2}, {"Memo", 1}};
  const std::vector<TagCount> upper_first{{"alpha", 1}, {"Memo", 1}, {"memo", 2}};
  EXPECT_TRUE(*tags == lower_first || *tags == upper_first) << tags->size();
}

TEST_F(NotesStoreTest, BacklinksAndTitleLookup) {
  // The note links to itself, which must not show up among its own backlinks.
  const Note target = insert("Project Plan", "[[Project Plan]] links itself");
  // Two links to the same target, one with an alias, must give a single backlink.
  const Note b = insert("b note", "see [[project plan]] and [[Project Plan|alias]]");
  const Note a = insert("A note", "see [[PROJECT PLAN]]");
  insert("unrelated", "[[Other]]");

  auto links = list_backlinks(conn_, target.id);
  ASSERT_TRUE(links);
  // `A note` comes first although it was inserted last.
  EXPECT_EQ(*links, (std::vector<Backlink>{{a.id, "A note"}, {b.id, "b note"}}));

  // Non-ASCII capitals: the target is lowercased fully, the title by SQLite's ASCII-only LOWER.
  const Note umlaut = insert("\xC3\x84rger", "");
  insert("linker", "[[\xC3\x84rger]]");
  EXPECT_TRUE(list_backlinks(conn_, umlaut.id)->empty());

  auto found = find_note_by_title(conn_, "PROJECT PLAN");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, target.id);
  // Letter case is ignored in the lookup, but blanks are not trimmed.
  EXPECT_EQ(*find_note_by_title(conn_, " Project Plan"), std::nullopt);

  // Two titles now match. With the older note stamped into the past, the one changed last must be
  // chosen.
  const Note newer = insert("project plan", "");
  stamp(target.id, "2000-01-01 00:00:00");
  EXPECT_EQ((*find_note_by_title(conn_, "Project Plan"))->id, newer.id);
}

// `expression` is the exact text handed to the search index; an empty one means that there is
// nothing to search for.
struct ExpressionCase {
  std::string name;
  std::string query;
  std::string expression;
  friend void PrintTo(const ExpressionCase& c, std::ostream* os) { *os << c.name; }
};

class SearchExpressionTest : public ::testing::TestWithParam<ExpressionCase> {};

TEST_P(SearchExpressionTest, QuotesEachWordAsPrefixPhrase) {
  EXPECT_EQ(search_expression(GetParam().query), GetParam().expression);
}

// Each word becomes a quoted prefix phrase, and the phrases are joined with OR. Quoting turns
// operators such as `NOT` and `title:` into plain text. Quotes inside a word are removed, so that
// they cannot end the phrase early: `a"b` becomes `"ab"*`, and a word made only of quotes
// disappears. The bytes E2 80 83 and C2 A0 are an em space and a no-break space, and both separate
// words.
INSTANTIATE_TEST_SUITE_P(
    Queries, SearchExpressionTest,
    ::testing::Values(
        ExpressionCase{"Words", "release notes memo", "\"release\"* OR \"notes\"* OR \"memo\"*"},
        ExpressionCase{"UnicodeSpaces", "a\xE2\x80\x83\tb\xC2\xA0", "\"a\"* OR \"b\"*"},
        ExpressionCase{"QuotesRemoved", "a\"b \"\" c", "\"ab\"* OR \"c\"*"},
        ExpressionCase{"Operators", "NOT x* (y) title:z",
                       "\"NOT\"* OR \"x*\"* OR \"(y)\"* OR \"title:z\"*"},
        ExpressionCase{"Blank", " \t\n", ""}, ExpressionCase{"OnlyQuotes", "\"\"\" \"", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(NotesStoreTest, SearchRanksCapsAndHighlights) {
  // All 60 notes match `memo`, so a result of exactly `kSearchLimit` shows that the list is cut.
  for (int i = 0; i < 60; ++i) insert("n" + std::to_string(i), "memo number " + std::to_string(i));
  insert("Other", "released quarterly report");
  auto hits = search_notes(conn_, "memo");
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), kSearchLimit);

  auto prefix = search_notes(conn_, "relea");
  ASSERT_TRUE(prefix) << prefix.error();
  ASSERT_EQ(prefix->size(), 1u);
  EXPECT_EQ((*prefix)[0].title, "Other");
  EXPECT_EQ((*prefix)[0].folder_id, std::nullopt);
  // The query was only the beginning of the word, but the whole word is marked.
  EXPECT_EQ((*prefix)[0].snippet, "<mark>released</mark> quarterly report");
}

TEST_F(NotesStoreTest, SearchSnippetElidesLongContent) {
  // The match stands between two runs of 30 words, so a short snippet around it has to leave out
  // text on both sides.
  std::string content = "start";
  for (int i = 0; i < 30; ++i) content += " word" + std::to_string(i);
  content += " needle";
  for (int i = 0; i < 30; ++i) content += " tail" + std::to_string(i);
  insert("Long", content);
  auto hits = search_notes(conn_, "needle");
  ASSERT_TRUE(hits && hits->size() == 1u);
  const std::string& snippet = (*hits)[0].snippet;
  EXPECT_NE(snippet.find("<mark>needle</mark>"), std::string::npos) << snippet;
  // E2 80 A6 is the ellipsis character, put where text was left out.
  EXPECT_TRUE(snippet.starts_with("\xE2\x80\xA6")) << snippet;
  EXPECT_TRUE(snippet.ends_with("\xE2\x80\xA6")) << snippet;
}

TEST_F(NotesStoreTest, SearchWithSyntaxOfTheIndexFindsInsteadOfFailing) {
  insert("Ops", "the NEAR operator and (brackets) plus col:on \"quoted\"");
  // Left unquoted, such input would be read as search syntax and could make the statement fail.
  // The loop asks only for success; a query like `*` may well find nothing.
  for (const char* query :
       {"NEAR(", "\"quoted", "AND OR NOT", "col:on", "(brackets)", "*", "^x", "-", "title:ops"}) {
    auto hits = search_notes(conn_, query);
    ASSERT_TRUE(hits) << query << ": " << hits.error();
  }
  // The bracket does not take part in the match, so the query finds the plain word in the content.
  EXPECT_EQ(search_notes(conn_, "NEAR(")->size(), 1u);
  EXPECT_EQ(search_notes(conn_, "\"quoted")->size(), 1u);
  EXPECT_EQ(search_notes(conn_, "a\"nd")->size(), 1u);  // the quote is dropped: "and"
}

TEST_F(NotesStoreTest, BlankSearchRunsNoStatement) {
  insert("x", "memo");
  // Counts from after the insert, so zero below refers to the searches alone.
  StatementCounter counter(conn_);
  // Blanks and quotes leave an empty expression, for which the search returns early with an empty
  // list.
  for (const char* query : {"", "   ", "\"\"", " \" \" "}) {
    auto hits = search_notes(conn_, query);
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
  }
  EXPECT_EQ(counter.count(), 0u);
  // The counter-check: a real search raises the count, so the zero above was not due to a counter
  // that sees nothing.
  EXPECT_EQ(search_notes(conn_, "memo")->size(), 1u);
  EXPECT_GE(counter.count(), 1u);
}

}  // namespace
}  // namespace korvane::notes::storage
