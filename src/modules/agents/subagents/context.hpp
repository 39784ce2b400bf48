#pragma once

// What an agent run hands to its `agent` tool so that dispatches can build child agents, and
// the run-wide objects children report into. Copying a context copies the texts, the provider
// row, the memories and the approval hook, and shares the application, the language-server
// registry, the usage total and the change collector.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "app/app_handle.hpp"
#include "completion/completion_model.hpp"
#include "modules/agents/chat/run_values.hpp"
#include "modules/agents/hooks.hpp"
#include "modules/agents/memory/persistent.hpp"
#include "modules/agents/tools/change_collector.hpp"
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

struct SubagentCtx {
  app::AppHandle app_handle;
  std::string session_id;
  std::filesystem::path project_path;
  settings::providers::Provider provider;
  std::string model;
  std::shared_ptr<lsp::LspRegistry> lsp_registry;  // never null
  hooks::PermissionHook permission_hook;
  std::vector<memory::PersistentMemory> persistent_memories;
  std::shared_ptr<chat::SharedUsage> subagent_usage;       // never null
  tools::FileChangeCollectorHandle change_collector;       // never null

  // Where children meet the outside world; tests replace it.
  ChildClientArm client_arm;
};

}  // namespace korvane::agents::subagents
