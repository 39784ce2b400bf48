/*
 * Runs the write, patch and read tools on a real temporary folder and a test database, and
 * compares what an edit leaves behind: the bytes on disk, the session's row in file_changes, the
 * announced events and the change collected for the run. An existing file has to be read in full
 * before it may be edited, so most tests write a file, read it and then edit. The row is measured
 * from the session's baseline and outlives a run, while drain() ends a run and makes the next edit
 * start a new collected baseline. Further tests cover refused paths, failed writes, links swapped
 * in during a call and a database that is broken or absent.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "db/db_state.hpp"
#include "json/dump.hpp"
#include "json/write.hpp"
#include "modules/agents/tools/change_collector.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/agents/tools/patch_file.hpp"
#include "modules/agents/tools/read_file.hpp"
#include "modules/agents/tools/session_baselines.hpp"
#include "modules/agents/tools/write_file.hpp"
#include "process/signals.hpp"
#include "statement_counter.hpp"
#include "temp_dir.hpp"
#include "test_database.hpp"

namespace korvane::agents::tools {
namespace {

namespace fs = std::filesystem;

// Both edit tools give this text, for an unread file and also for a directory, which has no read
// to its name either.
const std::string kUnread = "File has not been read yet. Read it first before editing it.";

// Sorted because directory iteration has no defined order. Tests compare the whole listing, so a
// leftover temporary file or a file created by mistake shows up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Filled by position in rows(), so the fields must keep the order of the columns in its SELECT.
struct Row {
  std::string id, tool, diff, created_at;
  std::int64_t additions, deletions;
};

class EditToolsTest : public ::testing::Test {
 protected:
  // `remember`: session baselines kept in memory, as the program runs; without it every step
  // looks its row up in the database.
  explicit EditToolsTest(bool remember = true) {
    // The helpers below build a new tool for each call, so what a read permits has to live in the
    // app, where the next tool finds it.
    app_.handle().manage(FileReadCache{});
    if (remember) app_.handle().emplace<SessionBaselines>();
    app_.handle().emplace<db::DbState>(database_.connect());
    db_ = &app_.handle().state<db::DbState>();
  }

  EditContext context() const {
    // Edits made through one fixture share the session id and the collector, so they count as one
    // run until drain() is called.
    return EditContext{app_.handle(), dir_.path().string(), "session-1", collector_, {}};
  }
  tl::expected<WriteFileOutput, WriteFileError> write(std::string path, std::string content,
                                                      bool append = false) {
    return WriteFile(context()).call(WriteFileArgs{std::move(path), std::move(content), append});
  }
  tl::expected<PatchFileOutput, PatchFileError> patch(std::string path, std::string old_string,
                                                      std::string new_string,
                                                      bool replace_all = false) {
    return PatchFile(context()).call(
        PatchFileArgs{std::move(path), std::move(old_string), std::move(new_string), replace_all});
  }
  // The limit exceeds the line count of the test files, so a call without an offset counts as a
  // full read and one with an offset as a partial read. A failed ASSERT here leaves this helper
  // but not the calling test.
  void read(const std::string& path, std::optional<std::uint64_t> offset = {}) {
    ReadFile reader(app_.handle(), dir_.path().string(), "session-1");
    auto out = reader.call(ReadFileArgs{path, offset, 100000});
    ASSERT_TRUE(out) << out.error().to_string();
  }
  // Matches the path as plain text, so "./f.txt" and "f.txt" are different rows. The connection
  // stays locked until the function returns.
  std::vector<Row> rows(const std::string& path) {
    auto conn = db_->lock();
    auto stmt = conn->prepare(
        "SELECT id, tool, diff, created_at, additions, deletions FROM file_changes "
        "WHERE session_id = 'session-1' AND path = ?1");
    std::vector<Row> out;
    EXPECT_TRUE(stmt->bind_all(path));
    // A failing step ends the loop just as the last row does, so a database error shows up as
    // missing rows.
    while (stmt->step().value_or(false)) {
      auto r = stmt->row();
      out.push_back(Row{*r.text(0), *r.text(1), *r.text(2), *r.text(3), *r.int64(4), *r.int64(5)});
    }
    return out;
  }
  // A second run in the same session measures its collected change from the file as that run
  // found it, and the session's row still from the session's first baseline.
  void later_run_keeps_baseline() {
    dir_.write("f.txt", "one\ntwo\nthree\n");
    read("f.txt");
    ASSERT_TRUE(patch("f.txt", "one", "ONE"));
    ASSERT_EQ(drain().size(), 1u);  // the first run ends

    // Back to the second run's baseline: nothing collected, the row still holds the first change.
    ASSERT_TRUE(patch("f.txt", "three", "THREE"));
    ASSERT_TRUE(patch("f.txt", "THREE", "three"));
    auto row = rows("f.txt");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].diff, "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n-one\n+ONE\n two\n three\n");
    EXPECT_TRUE(drain().empty());

    ASSERT_TRUE(patch("f.txt", "three", "THREE"));
    row = rows("f.txt");
    ASSERT_EQ(row.size(), 1u);
    // From the session's start, "one two three", to "ONE two THREE": two lines replaced around an
    // unchanged one, hence 2 additions and 2 deletions.
    EXPECT_EQ(row[0].diff,
              "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n-one\n+ONE\n two\n-three\n+THREE\n");
    EXPECT_EQ(row[0].additions, 2);
    EXPECT_EQ(row[0].deletions, 2);
    auto collected = drain();
    ASSERT_EQ(collected.size(), 1u);
    // The second run found "ONE" already in the file, so that line is mere context here and one
    // replaced line remains.
    EXPECT_EQ(collected[0].diff,
              "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n ONE\n two\n-three\n+THREE\n");
  }

  // Draining also forgets the baselines, so a test must keep the result: a second call with no
  // edit in between returns nothing. The mutex has to be held while the collector is used.
  std::vector<CollectedFileChange> drain() {
    std::lock_guard lock(collector_->mutex);
    return collector_->collector.drain();
  }

  test::TempDir dir_;
  testing::TestDatabase database_;
  db::DbState* db_ = nullptr;
  app::App app_;
  // Must stay below app_, since members are built in the order of their declaration and this one
  // needs the app's handle. It is attached before the constructor's body runs, so no event of a
  // test is missed.
  std::shared_ptr<app::EventRecorder> events_ = app_.handle().attach_recorder();
  FileChangeCollectorHandle collector_ = std::make_shared<SharedFileChangeCollector>();
};

TEST_F(EditToolsTest, WritingANewFileRecordsItsLines) {
  // A file that does not exist yet needs no read first. The accented letter takes two bytes in
  // UTF-8, so bytes_written is 4 + 4 + 6 = 14, not the 13 characters.
  auto out = write("new.txt", "one\ntwo\nthr\xC3\xA9\n");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(quorl::json::dump(quorl::json::to_value(*out)),
            R"({"path":"new.txt","bytes_written":14,"mode":"overwrite","created":true})");
  EXPECT_EQ(dir_.read("new.txt"), "one\ntwo\nthr\xC3\xA9\n");

  const std::string diff =
      "--- a/new.txt\n+++ b/new.txt\n@@ -0,0 +1,3 @@\n+one\n+two\n+thr\xC3\xA9\n";
  auto stored = rows("new.txt");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].diff, diff);
  EXPECT_EQ(stored[0].additions, 3);
  EXPECT_EQ(stored[0].deletions, 0);
  EXPECT_EQ(stored[0].id.size(), 36u);

  auto payloads = events_->payloads("chat-file-diff");
  ASSERT_EQ(payloads.size(), 1u);
  const auto& event = payloads[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  // Compared as a list, so the order of the keys is fixed along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "tool", "path", "additions",
                                            "deletions", "diff", "created_at", "updated_at"}));
  EXPECT_EQ(event["id"], stored[0].id);
  EXPECT_EQ(event["tool"], "write_file");
  EXPECT_EQ(event["diff"], diff);
  EXPECT_EQ(event["created_at"], stored[0].created_at);
  EXPECT_EQ(stored[0].created_at.size(), 19u);  // datetime('now')

  // For a new file the run and the session both start from empty content, so the two diffs agree.
  auto collected = drain();
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].diff, diff);
}

TEST_F(EditToolsTest, ExistingFilesNeedAFullUnchangedRead) {
  auto path = dir_.write("a.txt", "1\n2\n");
  EXPECT_EQ(write("a.txt", "x\n").error().to_string(), "write_file error: " + kUnread);
  EXPECT_EQ(patch("a.txt", "1", "x").error().to_string(), "patch_file error: " + kUnread);
  EXPECT_EQ(dir_.read("a.txt"), "1\n2\n");

  read("a.txt", 2);
  EXPECT_EQ(patch("a.txt", "1", "x").error().to_string(),
            "patch_file error: File was partially read (offset/limit specified). Read the full "
            "file before editing it.");

  read("a.txt");
  // The new time is set by hand, 3 seconds after the old one, so noticing the change does not
  // depend on how finely the file system stamps two quick writes.
  auto later = std::filesystem::last_write_time(path) + std::chrono::seconds(3);
  dir_.write("a.txt", "1\n2\n3\n");
  std::filesystem::last_write_time(path, later);
  EXPECT_EQ(write("a.txt", "x\n").error().to_string(),
            "write_file error: File has been modified since it was last read. Read it again "
            "before editing.");

  // Reading again takes in the changed file and lifts the refusal.
  read("a.txt");
  auto first = write("a.txt", "x\n");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(first->created);
  // The tool's own write keeps the permission: no new read needed.
  ASSERT_TRUE(write("a.txt", "y\n"));
  ASSERT_TRUE(patch("a.txt", "y", "z"));
  EXPECT_EQ(dir_.read("a.txt"), "z\n");
}

TEST_F(EditToolsTest, WriteThenPatchThenPatchBackKeepsOnlyTheNetChange) {
  dir_.write("f.txt", "alpha\nbeta\ngamma\n");
  read("./f.txt");
  ASSERT_TRUE(patch("./f.txt", "beta", "BETA"));
  // Kept to show that the second patch updates this row, with its id and creation time, and does
  // not add another.
  auto first_row = rows("./f.txt").at(0);
  ASSERT_TRUE(patch("./f.txt", "gamma", "GAMMA"));
  auto second_row = rows("./f.txt");
  ASSERT_EQ(second_row.size(), 1u);
  EXPECT_EQ(second_row[0].id, first_row.id);
  EXPECT_EQ(second_row[0].created_at, first_row.created_at);
  // Two neighbouring changed lines form one block with the removals before the additions, although
  // they came from two separate patches.
  EXPECT_EQ(second_row[0].diff,
            "--- a/./f.txt\n+++ b/./f.txt\n@@ -1,3 +1,3 @@\n alpha\n-beta\n-gamma\n+BETA\n"
            "+GAMMA\n");
  EXPECT_EQ(second_row[0].additions, 2);
  EXPECT_EQ(rows("f.txt").size(), 0u);  // recorded under the path as written

  ASSERT_TRUE(write("./f.txt", "alpha\nbeta\ngamma\n"));  // back to the baseline
  EXPECT_TRUE(rows("./f.txt").empty());
  auto removed = events_->payloads("chat-file-diff-removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].dump(), R"({"session_id":"session-1","path":"./f.txt"})");
  // The write that restored the content announced just a removal, so the last diff event is still
  // that of the second patch.
  EXPECT_EQ(events_->payloads("chat-file-diff").back()["tool"], "patch_file");

  // With the old row gone, the next change gets a new row and id. The collector had dropped the
  // path as well and now holds this one change.
  ASSERT_TRUE(patch("./f.txt", "alpha", "ALPHA"));
  auto fresh = rows("./f.txt");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].id, first_row.id);
  auto collected = drain();
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].tool, "patch_file");
  EXPECT_EQ(collected[0].diff,
            "--- a/./f.txt\n+++ b/./f.txt\n@@ -1,3 +1,3 @@\n-alpha\n+ALPHA\n beta\n gamma\n");
}

TEST_F(EditToolsTest, ALaterRunKeepsTheSessionBaselineInItsRow) { later_run_keeps_baseline(); }

// A later edit of a remembered row writes it with one statement, which also gives the stamps it
// announces: nothing reads the row (and its stored baseline) back.
TEST_F(EditToolsTest, ALaterEditWritesItsRowInOneStatement) {
  dir_.write("s.txt", "one\ntwo\n");
  read("s.txt");
  ASSERT_TRUE(patch("s.txt", "one", "ONE"));
  // The guard is a temporary that ends with this statement, which leaves the lock free for the
  // patch below. The bare pointer is kept for the counter to attach to.
  db::Connection* conn = &*db_->lock();
  std::vector<std::string> statements;
  {
    // Created after the first patch, so that the statements which look up and insert the row are
    // not counted. The list is copied out before the counter goes out of scope.
    testing::StatementCounter counter(*conn);
    ASSERT_TRUE(patch("s.txt", "two", "TWO"));
    statements = counter.statements();
  }
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_TRUE(statements[0].starts_with("UPDATE file_changes ")) << statements[0];
  // No WHERE is needed: one file was edited in a new database, so the table has one row.
  auto stamps = conn->prepare("SELECT created_at, updated_at FROM file_changes");
  ASSERT_TRUE(stamps);
  ASSERT_TRUE(stamps->step().value_or(false));
  auto announced = events_->payloads("chat-file-diff");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1]["created_at"], *stamps->row().text(0));
  EXPECT_EQ(announced[1]["updated_at"], *stamps->row().text(1));
  EXPECT_EQ(announced[1]["updated_at"].get<std::string>().size(), 19u);  // datetime('now')
  EXPECT_EQ(announced[1]["diff"],
            "--- a/s.txt\n+++ b/s.txt\n@@ -1,2 +1,2 @@\n-one\n-two\n+ONE\n+TWO\n");
}

class DatabaseOnlyEditTest : public EditToolsTest {
 protected:
  // Without SessionBaselines in the app, the same scenario has to find its baseline in the stored
  // row, and must end with the same diffs.
  DatabaseOnlyEditTest() : EditToolsTest(false) {}
};

TEST_F(DatabaseOnlyEditTest, ALaterRunKeepsTheSessionBaselineInItsRow) {
  later_run_keeps_baseline();
}

// A row another process stored is found, and its baseline measures this process's edits.
TEST_F(EditToolsTest, ARowStoredElsewhereKeepsItsBaseline) {
  dir_.write("h.txt", "one\ntwo\n");
  {
    // The block releases the lock before the patch needs the connection. The stored baseline,
    // "zero two", differs on purpose from the file's "one two", and the stored diff 'x' is a
    // marker that has to be replaced.
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO file_changes (id, session_id, tool, path, additions, deletions, diff, "
        "baseline_content) VALUES ('row-1', 'session-1', 'write_file', 'h.txt', 1, 1, 'x', ?1)",
        std::string("zero\ntwo\n")));
  }
  read("h.txt");
  ASSERT_TRUE(patch("h.txt", "two", "TWO"));
  auto row = rows("h.txt");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].id, "row-1");
  // The patch touched the second line alone, yet "zero" to "one" appears too, because the diff is
  // computed anew from the stored baseline.
  EXPECT_EQ(row[0].diff, "--- a/h.txt\n+++ b/h.txt\n@@ -1,2 +1,2 @@\n-zero\n-two\n+one\n+TWO\n");
  // A second edit shows that the baseline found in the row is still used after the first one.
  ASSERT_TRUE(patch("h.txt", "TWO", "THREE"));
  row = rows("h.txt");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].diff, "--- a/h.txt\n+++ b/h.txt\n@@ -1,2 +1,2 @@\n-zero\n-two\n+one\n+THREE\n");
}

// A remembered row deleted behind the process is recorded afresh, measured from the edit's
// own starting content, and announced.
TEST_F(EditToolsTest, ARowRemovedElsewhereIsRecordedAfresh) {
  dir_.write("k.txt", "a\nb\n");
  read("k.txt");
  ASSERT_TRUE(patch("k.txt", "a", "A"));
  const std::string first_id = rows("k.txt").at(0).id;
  {
    // Deletes the row straight in the database, so the remembered baseline still refers to a row
    // that no longer exists.
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute_batch("DELETE FROM file_changes;"));
  }
  ASSERT_TRUE(patch("k.txt", "b", "B"));
  auto row = rows("k.txt");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_NE(row[0].id, first_id);
  // The second patch started from "A b", so "A" is context. Measured from the lost session
  // baseline, it would have been a change too.
  EXPECT_EQ(row[0].diff, "--- a/k.txt\n+++ b/k.txt\n@@ -1,2 +1,2 @@\n A\n-b\n+B\n");
  auto announced = events_->payloads("chat-file-diff");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1]["id"], row[0].id);
  // The run's own change still counts from the run's baseline.
  auto collected = drain();
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].diff, "--- a/k.txt\n+++ b/k.txt\n@@ -1,2 +1,2 @@\n-a\n-b\n+A\n+B\n");
}

// Without a run collector the session's row is still kept from its first baseline.
TEST_F(EditToolsTest, WithoutACollectorTheRowFollowsTheSessionBaseline) {
  dir_.write("g.txt", "a\nb\n");
  read("g.txt");
  // The null pointer stands for a caller that collects nothing; session and folder are the same as
  // in context().
  EditContext alone{app_.handle(), dir_.path().string(), "session-1", nullptr, {}};
  ASSERT_TRUE(PatchFile(alone).call(PatchFileArgs{"g.txt", "a", "A", false}));
  ASSERT_TRUE(PatchFile(alone).call(PatchFileArgs{"g.txt", "b", "B", false}));
  auto row = rows("g.txt");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].diff, "--- a/g.txt\n+++ b/g.txt\n@@ -1,2 +1,2 @@\n-a\n-b\n+A\n+B\n");
  // Restoring the first content deletes the row, so the comparison with the session's baseline
  // does not depend on a collector.
  ASSERT_TRUE(WriteFile(alone).call(WriteFileArgs{"g.txt", "a\nb\n", false}));
  EXPECT_TRUE(rows("g.txt").empty());
}

// A write that changes nothing still succeeds, but leaves no row, event or collected change.
TEST_F(EditToolsTest, WritingTheSameContentRecordsNothing) {
  dir_.write("same.txt", "same\n");
  read("same.txt");
  auto out = write("same.txt", "same\n");
  ASSERT_TRUE(out);
  EXPECT_TRUE(rows("same.txt").empty());
  EXPECT_TRUE(events_->events().empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(EditToolsTest, AppendAddsToTheEndOrCreates) {
  dir_.write("two.txt", "1\n2\n");
  read("two.txt");
  // bytes_written counts the appended text alone: 2 bytes for "3\n", although the file is then 6
  // bytes long.
  auto out = write("two.txt", "3\n", true);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(quorl::json::dump(quorl::json::to_value(*out)),
            R"({"path":"two.txt","bytes_written":2,"mode":"append","created":false})");
  EXPECT_EQ(dir_.read("two.txt"), "1\n2\n3\n");
  EXPECT_EQ(rows("two.txt").at(0).additions, 1);
  EXPECT_EQ(rows("two.txt").at(0).deletions, 0);

  // Appending to a missing file creates it, without a read beforehand and without adding a final
  // newline.
  auto created = write("fresh.txt", "x", true);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created);
  EXPECT_EQ(dir_.read("fresh.txt"), "x");
}

TEST_F(EditToolsTest, WriteRefusesPathsItCannotWrite) {
  dir_.write("file.txt", "f\n");
  std::filesystem::create_directory(dir_ / "sub");
  // In order: a directory, a missing parent, a parent that is a regular file, and a path that
  // leaves the root. The last message shows the resolved path, so it is built from the parent of
  // the temporary folder.
  const std::pair<std::string, std::string> cases[] = {
      {"sub", kUnread},
      {"missing/x.txt", "Parent directory does not exist: No such file or directory (os error 2)"},
      {"file.txt/x.txt", "mkdir failed: Not a directory (os error 20)"},
      {"../x.txt", "Path escapes sandbox root: " + dir_.path().parent_path().string() + "/x.txt"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(write(path, "content").error().to_string(), "write_file error: " + message) << path;
  }
  // The refused write must not have created the missing parent on its way.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(EditToolsTest, PatchReplacesExactlyWhatItIsAskedTo) {
  struct Case {
    std::string content, old_string, new_string;
    bool replace_all;
    std::string result;  // the file afterwards, or the error message
    // Zero marks a case that must fail; the loop then takes the result field as the error message
    // and expects the file to be unchanged.
    std::uint64_t replacements;
  };
  // Matches are counted without overlap: in "aaa", "aa" fits at 0 and at 1 but counts once, so it
  // passes without replace_all and the leftmost match gives "ba". Bytes are compared as they are,
  // so "a\nb" does not match text with "\r\n" line ends.
  const Case cases[] = {
      {"a x b\n", "x", "y", false, "a y b\n", 1},
      {"x x x\n", "x", "y", true, "y y y\n", 3},
      {"aaa", "aa", "b", false, "ba", 1},
      {"keep cut keep\n", " cut", "", false, "keep keep\n", 1},
      {"one\n", "one", "two", true, "two\n", 1},
      {"x x x\n", "x", "y", false,
       "old_string appears 3 times; pass replace_all: true to replace all", 0},
      {"a\r\nb\r\n", "a\nb", "c", false, "old_string not found in file", 0},
      {"abc\n", "", "x", false, "old_string must not be empty", 0},
      {"abc\n", "b", "b", false, "old_string and new_string are identical", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " / " + c.old_string);
    dir_.write("p.txt", c.content);
    // Each case rewrites the same file from outside the tools, so it has to be read again before
    // the patch.
    read("p.txt");
    auto out = patch("p.txt", c.old_string, c.new_string, c.replace_all);
    if (c.replacements == 0) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), "patch_file error: " + c.result);
      EXPECT_EQ(dir_.read("p.txt"), c.content);
    } else {
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(quorl::json::dump(quorl::json::to_value(*out)),
                R"({"path":"p.txt","replacements":)" + std::to_string(c.replacements) + "}");
      EXPECT_EQ(dir_.read("p.txt"), c.result);
    }
  }
  // A missing file fails at the stat step, while a directory exists and gets as far as the check
  // for a read.
  EXPECT_EQ(patch("nothere.txt", "a", "b").error().to_string(),
            "patch_file error: stat failed: No such file or directory (os error 2)");
  std::filesystem::create_directory(dir_ / "sub");
  EXPECT_EQ(patch("sub", "a", "b").error().to_string(), "patch_file error: " + kUnread);
}

TEST_F(EditToolsTest, NoPathIsCutShortOrFollowedThroughALink) {
  using namespace std::string_literals;
  dir_.write("a.txt", "a\n");
  read("a.txt");
  fs::create_symlink("future.txt", dir_ / "dangling");
  // The s suffix keeps the bytes after the NUL; a plain literal would end there. Cut short, the
  // second path would name a.txt, which has been read and could therefore be edited.
  const std::pair<std::string, std::string> cases[] = {
      {"w\0x.txt"s, "Path contains a NUL byte: w\\0x.txt"},
      {"a.txt\0/../../x"s, "Path contains a NUL byte: a.txt\\0/../../x"},
      // A link whose target does not exist yet: writing through it would create the target.
      {"dangling", "stat failed: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& [path, message] : cases) {
    // Overwriting and appending must refuse alike, with the same message.
    EXPECT_EQ(write(path, "new\n").error().to_string(), "write_file error: " + message);
    EXPECT_EQ(write(path, "new\n", true).error().to_string(), "write_file error: " + message);
  }
  EXPECT_EQ(patch("a.txt\0/../../x"s, "a", "b").error().to_string(),
            "patch_file error: Path contains a NUL byte: a.txt\\0/../../x");
  // The link itself is listed but its target future.txt is not, so no write went through it.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"a.txt", "dangling"}));
  EXPECT_EQ(dir_.read("a.txt"), "a\n");
}

TEST_F(EditToolsTest, ReplacingAFileKeepsItsModeAndOwner) {
  auto path = dir_.write("run.sh", "echo one\n");
  fs::permissions(path, fs::perms(0750));
  const bool privileged = ::geteuid() == 0;
  // Giving a file to another owner needs root, so without it the test checks the mode alone.
  if (privileged) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 2345), 0);
  }
  read("run.sh");
  ASSERT_TRUE(patch("run.sh", "one", "two"));
  // Both tools replace the file before the check, so each has to carry mode and owner over.
  ASSERT_TRUE(write("run.sh", "echo three\n"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  if (privileged) {
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 2345u);
  }
  EXPECT_EQ(dir_.read("run.sh"), "echo three\n");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"run.sh"});
}

// Under a file-size limit the new content cannot be written in full: the old one stays as it was,
// and the process lives on (SIGXFSZ would end it).
TEST_F(EditToolsTest, AFailedOverwriteLeavesTheOriginalByteForByte) {
  const std::string original = std::string(1000, 'a') + "\n";
  dir_.write("big.txt", original);
  read("big.txt");
  // The child has its own copy of memory, so its results come back through a pipe.
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  // The size limit holds for a whole process, so it is set in a child and the test program keeps
  // its own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(results[0]);
    // With the signal ignored, a write past the limit returns an error that the tool can report.
    process::ignore_write_signals();
    // The limit lies between the old and the new sizes: the original has 1001 bytes, the patch
    // would give 999 + 4000 + 1 = 5000 and the write also 5000.
    struct rlimit limit {
      2000, 2000
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string report;
    auto patched = patch("big.txt", "a\n", std::string(4000, 'b') + "\n");
    report += patched ? "patched" : patched.error().to_string();
    report += "\n";
    // Runs in the same child after the failed patch: the file is unchanged, so the earlier read
    // still permits an edit.
    auto written = write("big.txt", std::string(5000, 'c'));
    report += written ? "written" : written.error().to_string();
    ::write(results[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(results[1]);
  std::string report;
  char buffer[512];
  // Ends when the child exits, as the parent has closed its own copy of the write end; with that
  // still open, read would wait forever.
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(report,
            "patch_file error: write failed: File too large (os error 27)\n"
            "write_file error: write failed: File too large (os error 27)");
  EXPECT_EQ(dir_.read("big.txt"), original);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"big.txt"});
}

// A detached command may swap a folder of the project for a link to the outside at any moment:
// whatever the timing, no tool reads or writes a byte there.
TEST_F(EditToolsTest, AFolderSwappedForALinkNeverLetsAToolOutside) {
  test::TempDir outside;
  outside.write("secret.txt", "SECRET\n");
  dir_.write("d/secret.txt", "inside\n");
  fs::create_symlink(outside.path(), dir_ / "swap");
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done.load()) {
      // The exchange is one atomic step, so "d" exists at every moment, either as the real folder
      // or as the link to the outside.
      if (::renameat2(AT_FDCWD, (dir_ / "d").c_str(), AT_FDCWD, (dir_ / "swap").c_str(),
                      RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1);
      }
    }
  });
  // Called directly, not through read(), because a read that meets the link may fail and that is
  // no test failure.
  ReadFile reader(app_.handle(), dir_.path().string(), "session-1");
  int reads = 0, writes = 0;
  // Ends the loop on a slow machine before its 1500 rounds are done.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (int i = 0; i < 1500 && std::chrono::steady_clock::now() < until; ++i) {
    // A new name in each round, so no earlier read is needed and a refusal comes from the path.
    if (write("d/w" + std::to_string(i) + ".txt", "w\n")) ++writes;
    auto got = reader.call(ReadFileArgs{"d/secret.txt"});
    if (got) {
      // EXPECT and not ASSERT: returning from here would destroy a thread that is still joinable,
      // which ends the program.
      EXPECT_EQ(got->content, "inside\n");
      ++reads;
    }
  }
  done = true;
  swapper.join();
  // Guards against an empty pass: folders were really swapped, and some reads and writes got
  // through.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(reads, 0);
  EXPECT_GT(writes, 0);
  EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(outside.read("secret.txt"), "SECRET\n");
}

TEST_F(EditToolsTest, DatabaseTroubleIsPrintedAndTheEditStillSucceeds) {
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute_batch("DROP TABLE file_changes;"));
  }
  ::testing::internal::CaptureStderr();
  auto out = write("n.txt", "n\n");
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  // The text is compared in full, so after the failed lookup no further database step may print an
  // error.
  EXPECT_EQ(printed, "record_change: lookup failed: no such table: file_changes\n");
  EXPECT_TRUE(events_->events().empty());
  EXPECT_EQ(drain().size(), 1u);  // the collector step ran before the database
}

// Here the app has a read cache but no database state: the write succeeds, the lack is printed and
// no event is sent, while the collector still gets the change.
TEST(RecordChange, WithoutDbStateOnlyTheCollectorRecords) {
  app::App app;
  app.handle().manage(FileReadCache{});
  auto events = app.handle().attach_recorder();
  test::TempDir dir;
  auto collector = std::make_shared<SharedFileChangeCollector>();
  WriteFile tool(EditContext{app.handle(), dir.path().string(), "s", collector, {}});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tool.call(WriteFileArgs{"a.txt", "a\n"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "record_change: DbState unavailable\n");
  EXPECT_TRUE(events->events().empty());
  std::lock_guard lock(collector->mutex);
  EXPECT_EQ(collector->collector.drain().size(), 1u);
}

}  // namespace
}  // namespace korvane::agents::tools
