/*
 * Checks the path of a stored memory into a prompt: select_relevant picks and ranks memories for a
 * query, render_injection turns the chosen ones into text lines, and mark_used stamps their rows
 * in the database. The first two work on plain vectors, so their tests build memories by hand and
 * compare ids or text. The MarkUsed tests run against a real SQLite file with the fixture schema,
 * where a trigger logs each row update so that repeated or skipped writes can be seen.
 */
#include "modules/agents/memory/persistent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_paths.hpp"

namespace korvane::agents::memory {
namespace {

namespace fs = std::filesystem;

// The status defaults to active, so a memory can be selected unless a test says otherwise.
// Timestamps are plain strings here, which lets tests pass short ones such as "2030".
PersistentMemory memory(std::string id, std::string scope, std::string kind, std::string key,
                        std::string summary, std::string detail = "",
                        std::string updated_at = "2026-01-01 00:00:00",
                        std::string status = "active") {
  PersistentMemory m;
  m.id = std::move(id);
  m.scope = std::move(scope);
  m.kind = std::move(kind);
  m.key = std::move(key);
  m.summary = std::move(summary);
  m.detail = std::move(detail);
  m.updated_at = std::move(updated_at);
  m.status = std::move(status);
  return m;
}

std::vector<std::string> ids(const std::vector<PersistentMemory>& memories) {
  std::vector<std::string> out;
  for (const auto& m : memories) out.push_back(m.id);
  return out;
}

TEST(SelectRelevant, QueriesWithoutLongTokensSelectNothing) {
  const std::vector<PersistentMemory> all{memory("1", "project", "note", "db", "db is on")};
  // No query here yields a token of three characters. "a db is on" shares words with the memory
  // but they are too short, and the hyphen in "x-y" splits it into single letters.
  for (const char* query : {"", "a db is on", "!!! ... ---", "x-y z"}) {
    EXPECT_TRUE(select_relevant(all, query, 3).empty()) << query;
  }
  EXPECT_TRUE(select_relevant(all, "database", 0).empty());
  EXPECT_TRUE(select_relevant({}, "database", 3).empty());
}

TEST(SelectRelevant, TokensAreLongAlnumRunsLowerCased) {
  // "Fix the DB-migration": fix, the, migration; DB is too short.
  const std::vector<PersistentMemory> all{memory("db", "project", "note", "k1", "DB only"),
                                          memory("mig", "project", "note", "k2", "MIGRATION order"),
                                          memory("the", "project", "note", "k3", "see THE docs")};
  // Both sides are lower-cased, so "migration" finds MIGRATION and "the" finds THE.
  EXPECT_EQ(ids(select_relevant(all, "Fix the DB-migration", 5)),
            (std::vector<std::string>{"mig", "the"}));
}

TEST(SelectRelevant, DuplicatesKeepHigherScopeThenNewerUpdate) {
  // Memories with the same kind, key and summary count as duplicates. The session copy of orm wins
  // although the project copy is years newer. Among the api copies the scope is equal, so the
  // latest timestamp wins, and the trailing space in p0 does not lift it above p2.
  const std::vector<PersistentMemory> all{
      memory("p-new", "project", "decision", "orm", "use orm", "", "2026-05-01"),
      memory("s-old", "session", "decision", "orm", "use orm", "", "2020-01-01"),
      memory("p1", "project", "constraint", "api", "api frozen", "", "2026-01-01"),
      memory("p2", "project", "constraint", "api", "api frozen", "", "2026-01-02"),
      memory("p0", "project", "constraint", "api", "api frozen", "", "2026-01-01 ")};
  // p2 leads although s-old has the higher scope: each matches one token in key and summary, so
  // the constraint's bonus decides before scope is looked at.
  EXPECT_EQ(ids(select_relevant(all, "orm api", 5)), (std::vector<std::string>{"p2", "s-old"}));
}

TEST(SelectRelevant, InactiveNeverSelected) {
  // This memory would match in key, summary and detail and has the highest scope, so only its
  // status keeps it out.
  const std::vector<PersistentMemory> all{
      memory("old", "session", "decision", "cache", "cache cache", "cache", "9", "archived")};
  EXPECT_TRUE(select_relevant(all, "cache decision", 3).empty());
}

TEST(SelectRelevant, ScoringAndOrder) {
  // detail match in a constraint: 2 + 3.
  const PersistentMemory constraint = memory("c", "project", "constraint", "k", "s", "catalog");
  // A token also matches inside a word: "log" is found in "logger" and in "catalog". The last
  // memory has a favoured scope and kind but no match, and is left out, so bonuses alone never
  // select anything.
  const std::vector<PersistentMemory> all{
      constraint,
      memory("summary", "project", "other", "k2", "the logger"),            // 6
      memory("tie-project", "project", "other", "k3", "x", "log", "2030"),  // 2
      memory("tie-session", "session", "other", "k4", "x", "log", "2000"),  // 2
      memory("tie-newer", "other", "other", "k5", "x", "log", "2031"),      // 2
      memory("tie-older", "other", "other", "k6", "x", "log", "2001"),      // 2
      memory("none", "session", "decision", "zzz", "nothing", "here")};
  // The constraint's 2 + 3 = 5 falls between the summary's 6 and the four ties at 2. Ties go by
  // scope first, session, then project, then others, so the session memory from 2000 beats the
  // project one from 2030. Within one scope the newer comes first, 2031 before 2001.
  EXPECT_EQ(ids(select_relevant(all, "log", 10)),
            (std::vector<std::string>{"summary", "c", "tie-session", "tie-project", "tie-newer",
                                      "tie-older"}));
  EXPECT_EQ(ids(select_relevant(all, "log", 2)), (std::vector<std::string>{"summary", "c"}));
  // Repeated tokens count again: key 5 twice beats summary 6 once.
  const std::vector<PersistentMemory> repeat{memory("s", "project", "x", "k", "beta"),
                                             memory("k", "project", "x", "alpha", "zzz")};
  // Here alpha counts twice, 5 + 5 = 10 against 6 for beta. Counted once, the order would be
  // reversed.
  EXPECT_EQ(ids(select_relevant(repeat, "alpha beta alpha", 2)),
            (std::vector<std::string>{"k", "s"}));
}

TEST(RenderInjection, LinesWithTrimmedTexts) {
  // Nothing selected gives no value at all, not an empty text, so the caller can leave the block
  // out.
  EXPECT_EQ(render_injection({}), std::nullopt);
  EXPECT_EQ(render_injection({memory("1", "session", "decision", "k", "  use x \n", "\tbecause")}),
            std::optional<std::string>("- [session:decision] use x — because"));
  // The scope is printed with its own capitals, a missing detail still leaves the dash and its
  // space, and lines are joined without a final newline.
  EXPECT_EQ(render_injection({memory("1", "Project", "work_state", "k", "a", "b"),
                              memory("2", "session", "note", "k", "c", "")}),
            std::optional<std::string>("- [Project:work_state] a — b\n- [session:note] c — "));
}

class MarkUsed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time on separate files. A file
    // left by an earlier run is removed before opening.
    path_ = fs::temp_directory_path() /
            ("persistent-memory-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    fs::remove(path_);
    auto opened = db::Connection::open(path_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    conn_.emplace(std::move(*opened));
    std::ifstream schema(fs::path(KORVANE_FIXTURES_DIR) / "schema.sql");
    std::stringstream sql;
    sql << schema.rdbuf();
    ASSERT_TRUE(conn_->execute_batch(sql.str()));
    // The trigger adds one row to updates for each updated memory, so updating the same memory
    // twice would leave two rows.
    ASSERT_TRUE(
        conn_->execute_batch("CREATE TABLE updates (id TEXT);"
                             "CREATE TRIGGER count_updates AFTER UPDATE ON persistent_memories "
                             "BEGIN INSERT INTO updates VALUES (NEW.id); END;"
                             "INSERT INTO persistent_memories (id, scope, kind, key) VALUES "
                             "('a','project','decision','k1'), ('b','project','decision','k2'),"
                             "('c','project','decision','k3');"));
  }
  void TearDown() override {
    // The connection is closed before its file is deleted.
    conn_.reset();
    fs::remove(path_);
  }

  // The values of the first column of `sql`, in row order.
  std::vector<std::string> column(const char* sql) {
    std::vector<std::string> out;
    auto stmt = conn_->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().to_string();
    // A failed prepare is reported above and gives an empty result. The loop ends on the last row
    // and also on a failed step.
    while (stmt) {
      auto more = stmt->step();
      if (!more || !*more) break;
      auto value = stmt->row().optional_text(0);
      out.push_back(value && *value ? **value : "<null>");
    }
    return out;
  }

  fs::path path_;
  // Optional because the connection only exists once SetUp has opened it, and TearDown must be
  // able to close it early.
  std::optional<db::Connection> conn_;
};

TEST_F(MarkUsed, EachDistinctIdUpdatedOnce) {
  // Without removing duplicates, the log would read a, b, a.
  ASSERT_TRUE(mark_used(*conn_, {"a", "b", "a"}));
  EXPECT_EQ(column("SELECT id FROM updates ORDER BY rowid"), (std::vector<std::string>{"a", "b"}));
  // The one hour margin checks that the stamp is recent without depending on the exact second.
  auto stamped = column(
      "SELECT id FROM persistent_memories WHERE last_used_at IS NOT NULL "
      "AND last_used_at >= datetime('now', '-1 hour') ORDER BY id");
  EXPECT_EQ(stamped, (std::vector<std::string>{"a", "b"}));
  // An empty list succeeds and writes nothing, so the log keeps its two rows.
  ASSERT_TRUE(mark_used(*conn_, {}));
  EXPECT_EQ(column("SELECT id FROM updates"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MarkUsed, FirstFailureStopsAndKeepsEarlierUpdates) {
  ASSERT_TRUE(conn_->execute_batch(
      "CREATE TRIGGER refuse_b BEFORE UPDATE ON persistent_memories WHEN NEW.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'memory b is locked'); END;"));
  // The update of a is kept although b fails, so the updates are not undone as a group, and c is
  // never reached. Callers must expect a partly stamped list after an error.
  auto result = mark_used(*conn_, {"a", "b", "c"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "memory b is locked");
  EXPECT_EQ(column("SELECT id FROM persistent_memories WHERE last_used_at IS NOT NULL"),
            (std::vector<std::string>{"a"}));
}

TEST_F(MarkUsed, MissingTableIsTheDatabaseMessage) {
  ASSERT_TRUE(conn_->execute_batch("DROP TABLE persistent_memories;"));
  auto result = mark_used(*conn_, {"a"});
  ASSERT_FALSE(result);
  // The error is SQLite's own message with nothing added.
  EXPECT_EQ(result.error(), "no such table: persistent_memories");
}

}  // namespace
}  // namespace korvane::agents::memory
