/*
 * Opens the run's database and puts it, with the other shared states, into a new application
 * shell. The database comes first, so a failure there returns before any application context is
 * made.
 */
#include "benchmark/headless_app.hpp"

#include "app/context.hpp"
#include "benchmark/open_db.hpp"
#include "db/connection.hpp"
#include "db/db_state.hpp"
#include "modules/agents/chat/inflight_streams.hpp"
#include "modules/agents/chat/stream_registry.hpp"
#include "modules/agents/pending_approvals.hpp"
#include "modules/agents/tools/ask_question/pending_questions.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/agents/tools/session_baselines.hpp"
#include "modules/agents/tools/todo/todo_store.hpp"
#include "modules/lsp/lsp_registry.hpp"

namespace korvane::benchmark {

tl::expected<app::App, std::string> build_headless_app(const std::filesystem::path& db_path) {
  auto conn = open_run_db(db_path);
  if (!conn) return tl::unexpected(std::move(conn.error()));
  // SQLite keeps this setting per connection and ignores it inside a transaction, so it is set
  // here, before the connection is handed to DbState and anything else can use it.
  if (auto fk = conn->execute_batch("PRAGMA foreign_keys = ON;"); !fk) {
    return tl::unexpected("enable foreign keys failed: " + fk.error().to_string());
  }

  app::App shell(app::generate_context());
  const app::AppHandle handle = shell.handle();
  // conn is moved from here on; later code reaches the database through this state.
  handle.emplace<db::DbState>(std::move(*conn));
  handle.manage(agents::PendingApprovals());
  handle.manage(agents::tools::ask_question::PendingQuestions());
  handle.manage(agents::tools::todo::TodoStore());
  handle.manage(agents::tools::FileReadCache());
  handle.emplace<agents::tools::SessionBaselines>();
  handle.emplace<agents::chat::StreamRegistry>();
  handle.emplace<agents::chat::InflightStreams>();
  // Registered as a shared_ptr, so a lookup by type has to ask for the shared_ptr and not for
  // LspRegistry itself.
  handle.manage(std::make_shared<lsp::LspRegistry>(lsp::ServerSearch::from_environment(),
                                                   lsp::stderr_log(),
                                                   walk::GitEnvironment::from_environment()));
  return shell;
}

}  // namespace korvane::benchmark
