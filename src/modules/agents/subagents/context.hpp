#pragma once

// What an agent run hands to its `agent` tool so that dispatches can build child agents, and
// the run-wide objects children report into. Copying a context copies the texts, the provider
// row, the memories and the approval hook, and shares the application, the language-server
// registry, the usage total and the change collector.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "app/app_handle.hpp"
#include "completion/completion_model.hpp"
#include "http_client/timer.hpp"
#include "modules/agents/chat/run_diagnostics.hpp"
#include "modules/agents/chat/run_values.hpp"
#include "modules/agents/hooks.hpp"
#include "modules/agents/memory/persistent.hpp"
#include "modules/agents/tools/change_collector.hpp"
#include "modules/agents/tools/command_start.hpp"
#include "modules/lsp/log_line.hpp"
#include "modules/settings/providers/provider.hpp"

namespace korvane::lsp {
class LspRegistry;
}

namespace korvane::agents::subagents {

using CompletionModelHandle = std::shared_ptr<const quorl::completion::CompletionModel>;

// Makes a child's completion model for the run's provider row and model id, or gives the client
// factory's error text. The real one builds an agent-initiated client.
using ChildClientArm = std::function<tl::expected<CompletionModelHandle, std::string>(
    const settings::providers::Provider& provider, const std::string& model)>;

// The clocks and limits of dispatches. Tests shrink them; the texts always name the kind's own
// limits.
struct DispatchTiming {
  // Elapsed times, activity stamps and the watchdog's waits.
  std::shared_ptr<const quorl::http_client::Timer> clock = quorl::http_client::steady_timer();
  // The waits before a child's failed request is sent again.
  std::shared_ptr<const quorl::http_client::Timer> retry_timer = quorl::http_client::steady_timer();
  std::chrono::milliseconds watchdog_tick{5000};
  std::optional<std::chrono::milliseconds> total_limit;  // none: the kind's total_timeout
  std::optional<std::chrono::milliseconds> idle_limit;   // none: the kind's idle_timeout
};

// The threads of children whose dispatch gave up on them. The dispatch returns at once; the run
// joins them before it ends, so that no child thread outlives the run. Any thread.
class ChildThreads {
 public:
  ChildThreads() = default;
  ChildThreads(const ChildThreads&) = delete;
  ChildThreads& operator=(const ChildThreads&) = delete;
  ~ChildThreads() { join_all(); }

  void adopt(std::jthread thread);
  // Joins every adopted thread, those adopted while it waits included.
  void join_all();

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

struct SubagentCtx {
  app::AppHandle app_handle;
  std::string session_id;
  std::filesystem::path project_path;
  settings::providers::Provider provider;
  std::string model;
  std::shared_ptr<lsp::LspRegistry> lsp_registry;  // never null
  hooks::PermissionHook permission_hook;
  std::vector<memory::PersistentMemory> persistent_memories;
  std::shared_ptr<chat::SharedUsage> subagent_usage;  // never null
  tools::FileChangeCollectorHandle change_collector;  // never null

  // Where children meet the outside world; tests replace these.
  ChildClientArm client_arm;
  DispatchTiming timing{};
  lsp::LogLine warn = lsp::stderr_log();  // lines on standard error
  // The run's verbose lines: a child's retries and dropped answers are named there.
  chat::RunDiagnostics diagnostics = chat::RunDiagnostics::process();
  // How children's commands start, as the run's do.
  tools::CommandStart command_start = tools::CommandStart::WithReaper;

  std::shared_ptr<ChildThreads> child_threads = std::make_shared<ChildThreads>();  // never null
};

}  // namespace korvane::agents::subagents
