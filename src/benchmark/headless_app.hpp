#pragma once

// The headless application shell of a benchmark run: built from the compiled-in context, never
// run, with the shared states the engine looks up by type registered in this order:
//   1. db::DbState (the shared connection, foreign keys on)
//   2. agents::PendingApprovals (empty)
//   3. ask_question::PendingQuestions (empty)
//   4. todo::TodoStore (empty)
//   5. tools::FileReadCache (empty)
//   6. chat::StreamRegistry (empty)
//   7. chat::InflightStreams (empty)
//   8. std::shared_ptr<lsp::LspRegistry> (locates the language servers and prints one line per
//      language on standard error)
// The caller keeps the shell alive for as long as any state, handle or event is in use.

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "app/app.hpp"

namespace korvane::benchmark {

// Errors: "open DB failed: {}" (the file must exist, see open_run_db), "enable foreign keys
// failed: {}". When the application context
// cannot be made, the process ends with status 101 instead.
tl::expected<app::App, std::string> build_headless_app(const std::filesystem::path& db_path);

}  // namespace korvane::benchmark
