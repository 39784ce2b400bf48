/*
 * Builds the surroundings in which sub-agent code runs under test, without real time or a real
 * model. The fixture owns one of each shared part, and its helpers hand these to every context,
 * hook and track they make, so a test can act through one object and look at the effect in
 * another. Time moves when the test sets the clock, which tracks read for their start and stamps.
 * A test sets the clock first, then makes a track, then hooks over that track.
 */
#pragma once

// What the sub-agent tests share: a project directory, an application shell with the states the
// child tools use, a language-server registry that finds no servers, a hand-set clock and a
// sub-agent context over all of them.

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "app/app.hpp"
#include "db/db_state.hpp"
#include "http_client/timer.hpp"
#include "modules/agents/pending_approvals.hpp"
#include "modules/agents/subagents/context.hpp"
#include "modules/agents/subagents/hook.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "scripted_model.hpp"
#include "temp_dir.hpp"
#include "test_database.hpp"

namespace korvane::agents::subagents::testing {

// A clock that reads what the test sets; its sleeps end at once.
class ManualClock : public quorl::http_client::Timer {
 public:
  Clock::time_point now() const override {
    return Clock::time_point{} + std::chrono::milliseconds(ms.load());
  }
  // Ignores the requested time and leaves the clock where it is. The result is false if a stop was
  // already requested, true otherwise.
  bool sleep_until(Clock::time_point, std::stop_token stop) const override {
    return !stop.stop_requested();
  }
  // Atomic because a test may set it from one thread while a hook reads it on another.
  std::atomic<std::int64_t> ms{0};
};

class SubagentFixture {
 public:
  // The members are built before this body runs, so the app and the database are ready when the
  // states are added to the app.
  SubagentFixture() {
    const auto handle = app.handle();
    handle.emplace<db::DbState>(database.connect());
    handle.manage(tools::FileReadCache{});
    recorder = handle.attach_recorder();
    provider.type = "moonshotai";
    provider.name = "Test Provider";
  }

  // With bypass true, tool calls go ahead without asking. With false they wait for an answer
  // through approvals. The set passed here is empty.
  hooks::PermissionHook permission_hook(bool bypass = true) const {
    return hooks::PermissionHook(app.handle(), "s1", approvals,
                                 std::make_shared<const std::set<std::string>>(), bypass);
  }

  // The context of a run whose children all get `model`.
  SubagentCtx ctx(std::shared_ptr<const quorl::completion::CompletionModel> model = nullptr) const {
    SubagentCtx c{.app_handle = app.handle(),
                  .session_id = "s1",
                  .project_path = project.path(),
                  .provider = provider,
                  .model = "test-model",
                  .lsp_registry = registry,
                  .permission_hook = permission_hook(),
                  .persistent_memories = {},
                  .subagent_usage = usage,
                  .change_collector = collector,
                  .client_arm = {}};
    // Without a model of its own, the context uses the fixture's scripted one, whose replies are
    // set through script.
    if (model == nullptr) model = scripted.first;
    // The lambda keeps its own shared pointer, so the model lives as long as the context does. It
    // returns that model whatever provider and model name are asked for.
    c.client_arm = [model](const settings::providers::Provider&,
                           const std::string&) -> tl::expected<CompletionModelHandle, std::string> {
      return model;
    };
    return c;
  }

  // The start time is the clock's value at this moment, so set ms before the call, not after.
  std::shared_ptr<DispatchTrack> track(std::string call_id = "d1") const {
    return std::make_shared<DispatchTrack>("s1", std::move(call_id), clock, clock->now());
  }

  // Pass the same track to several hooks to model copies or retries, and a new gate for each
  // attempt.
  SubagentHook hook(std::shared_ptr<DispatchTrack> track, std::shared_ptr<AttemptGate> gate,
                    bool bypass = true) const {
    return SubagentHook(permission_hook(bypass), app.handle(), std::move(track), std::move(gate));
  }

  test::TempDir project;
  korvane::testing::TestDatabase database;
  app::App app;
  std::shared_ptr<app::EventRecorder> recorder;
  PendingApprovals approvals;
  settings::providers::Provider provider;
  // The initialiser reads project.path(), so project must stay declared above this member.
  std::shared_ptr<lsp::LspRegistry> registry = std::make_shared<lsp::LspRegistry>(
      lsp::ServerSearch{"", project.path() / "no-home"}, [](const std::string&) {});
  std::shared_ptr<chat::SharedUsage> usage = std::make_shared<chat::SharedUsage>();
  tools::FileChangeCollectorHandle collector = std::make_shared<tools::SharedFileChangeCollector>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::pair<std::shared_ptr<const korvane::testing::ScriptedModel>,
            std::shared_ptr<korvane::testing::Script>>
      scripted = korvane::testing::ScriptedModel::make();
  // The writable side of the scripted model. It is copied from scripted, so it has to be declared
  // after it.
  std::shared_ptr<korvane::testing::Script> script = scripted.second;
};

}  // namespace korvane::agents::subagents::testing
