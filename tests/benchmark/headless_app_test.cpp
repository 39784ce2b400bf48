#include "benchmark/headless_app.hpp"

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "db/db_state.hpp"
#include "modules/agents/chat/inflight_streams.hpp"
#include "modules/agents/chat/stream_registry.hpp"
#include "modules/agents/pending_approvals.hpp"
#include "modules/agents/tools/ask_question/pending_questions.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/agents/tools/todo/todo_store.hpp"

namespace korvane::benchmark::testing {
namespace {

TEST(HeadlessApp, RegistersEveryStateEmptyOverTheSharedConnection) {
  TempDir dir;
  const auto db = dir.path() / "k.db";
  make_database(db, {{"p", "moonshotai", "Moonshot", "k", "http://x"}});
  auto shell = build_headless_app(db);
  ASSERT_TRUE(shell.has_value()) << shell.error();
  const auto handle = shell->handle();
  EXPECT_EQ(shell->context().config.product_name, "KorvaneOS");

  EXPECT_FALSE(handle.state<agents::PendingApprovals>().take("any").has_value());
  EXPECT_EQ(handle.state<agents::tools::ask_question::PendingQuestions>().size(), 0u);
  EXPECT_TRUE(handle.state<agents::tools::todo::TodoStore>().lock()->empty());
  ASSERT_NE(handle.try_state<agents::tools::FileReadCache>(), nullptr);
  ASSERT_NE(handle.try_state<agents::chat::StreamRegistry>(), nullptr);
  ASSERT_NE(handle.try_state<agents::chat::InflightStreams>(), nullptr);

  // The shared connection sees the tables and enforces foreign keys.
  auto conn = handle.state<db::DbState>().lock();
  auto names = conn->prepare("SELECT name FROM providers");
  ASSERT_TRUE(names.has_value()) << names.error().to_string();
  auto fk = conn->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.has_value());
  auto on = fk->query_row([](const db::Row& r) { return r.int64(0); });
  ASSERT_TRUE(on.has_value() && on->has_value());
  EXPECT_EQ(**on, 1);
}

TEST(HeadlessApp, DatabaseInAMissingDirectoryFailsToOpen) {
  TempDir dir;
  auto shell = build_headless_app(dir.path() / "missing" / "k.db");
  ASSERT_FALSE(shell.has_value());
  EXPECT_TRUE(shell.error().starts_with("open DB failed: ")) << shell.error();
}

}  // namespace
}  // namespace korvane::benchmark::testing
