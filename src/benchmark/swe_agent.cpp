/*
 * Runs one benchmark task from its input to a judged patch. run_swe_agent prepares the provider,
 * app and preamble, starts the agent, then asks the gate for the run's start and has the patch
 * taken against it. RunStartGate is shared between the tool permission hook and the end of the
 * run: whichever needs the start first settles it, and both see the same result. A failure at any
 * stage becomes one message and no patch.
 */
#include "benchmark/swe_agent.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "benchmark/headless_app.hpp"
#include "benchmark/load_provider.hpp"
#include "benchmark/row_hint.hpp"
#include "benchmark/settings.hpp"
#include "modules/agents/chat/start_agent.hpp"
#include "modules/agents/hooks.hpp"
#include "modules/agents/pending_approvals.hpp"
#include "modules/agents/prompts/composer.hpp"
#include "modules/agents/prompts/system.hpp"
#include "modules/agents/tools/ask_question/pending_questions.hpp"
#include "modules/agents/verification_gate.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "patch/git_path.hpp"
#include "patch/take_patch.hpp"
#include "process/child.hpp"
#include "process/groups.hpp"
#include "text/utf8.hpp"

namespace korvane::benchmark {

// Like the other calls into `reader_`, made under the mutex, because tool calls and the run itself
// share the gate.
tl::expected<void, std::string> RunStartGate::check_work_tree() {
  std::lock_guard lock(mutex_);
  return reader_.check_work_tree();
}

// May be called again and again: once `started_` is set, the acquire load returns without taking
// the lock. The release store comes after start(), so a thread that sees the flag also sees what
// start() did.
void RunStartGate::answer_started() {
  if (started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  reader_.start();
  started_.store(true, std::memory_order_release);
}

// The caller holds `mutex_`. Fills `base_` once, with either the start or the error, so a refused
// work tree gives every later before_tool and base() the same message.
void RunStartGate::settle() {
  if (base_) return;
  // Set before the work tree is confirmed, so that a later answer_started does not start the
  // reader once the base is being settled.
  started_.store(true, std::memory_order_release);
  if (auto checked = reader_.confirm_work_tree(); !checked) {
    base_ = tl::unexpected(std::move(checked.error()));
    return;
  }
  // Asked for only after the work tree was confirmed, since `base_` is final from here on.
  base_ = reader_.base();
}

// The caller holds `mutex_` and has called settle, because `*base_` is read without a check. Does
// nothing when the start is an error or has no commit to compare with.
void RunStartGate::tell_count(bool wait) {
  if (told_ || !*base_ || !(*base_)->commit) return;
  // Two levels of optional: an empty outer one means there is no answer yet, so `told_` stays
  // false and a later call asks again. An empty inner one is an answer without a number: it is
  // stored, but nothing is printed.
  const auto counted = reader_.changed_at_start(wait);
  if (!counted) return;
  told_ = true;
  (*base_)->changed_at_start = *counted;
  // The patch is measured from the start commit: edits already there become the run's.
  if (const auto changed = *counted; changed && *changed > 0) {
    // One file reads "1 tracked file already differs from the start commit; its changes ...",
    // three read "3 tracked files already differ ...; their changes ...".
    const std::string line = fmt::format(
        "{} tracked file{} already differ{} from the start commit; {} changes will be in the "
        "patch\n",
        *changed, *changed == 1 ? "" : "s", *changed == 1 ? "s" : "",
        *changed == 1 ? "its" : "their");
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  }
}

// A returned string refuses the tool call, and none lets it run. The start is settled before the
// first tool can change the tree, but the count is not waited for, so a slow count does not hold
// up the tool.
std::optional<std::string> RunStartGate::before_tool() {
  std::lock_guard lock(mutex_);
  settle();
  if (!*base_) return base_->error();
  tell_count(/*wait=*/false);
  return std::nullopt;
}

// The end of the run can afford to wait for the count. The result is a copy made under the lock,
// so the caller can move from it without touching the gate.
tl::expected<patch::RunBase, std::string> RunStartGate::base() {
  std::lock_guard lock(mutex_);
  settle();
  tell_count(/*wait=*/true);
  return *base_;
}

// The steps run in an order that decides which message a run with several problems ends with: the
// provider row first, then the work tree, then the app. The agent is not started here, so none of
// these failures costs a request to the model.
tl::expected<PreparedRun, std::string> prepare_swe_agent(const SweAgentInput& input,
                                                         const std::filesystem::path& db_path,
                                                         const std::string& provider_type,
                                                         const std::string& model,
                                                         const patch::Git& git) {
  std::filesystem::path project_path = input.repo_path;
  // Shared, because both the permission hook and the returned PreparedRun keep the gate.
  auto run_start = std::make_shared<RunStartGate>(project_path, git);
  auto provider = load_provider(db_path, provider_type);
  if (!provider) return tl::unexpected(std::move(provider.error()));
  if (auto checked = run_start->check_work_tree(); !checked) {
    return tl::unexpected(std::move(checked.error()));
  }
  verbose_line("instance=" + input.instance_id + " repo_path=" + input.repo_path +
               " provider=" + provider->name + " (" + provider->type + ")");

  auto shell = build_headless_app(db_path);
  if (!shell) return tl::unexpected(std::move(shell.error()));

  const auto env = agents::prompts::compute_env_info(project_path, provider->name, model, {});
  const agents::prompts::PromptComposer composer{/*plan_mode=*/false, /*mcp_enabled=*/false};
  std::string preamble = composer.compose({}, {}, env, std::nullopt);
  // The provider is moved last: the verbose line and the environment info above still read its
  // name.
  return PreparedRun{std::move(project_path), std::move(*provider), std::move(*shell),
                     std::move(preamble), std::move(run_start)};
}

namespace {

// Benchmark runs have nobody to ask, so every tool call is approved, once the run's start is
// known: the patch is measured from there, whatever the model does to HEAD and the index.
agents::hooks::PermissionHook approving_hook(const app::AppHandle& handle,
                                             const std::string& instance_id,
                                             std::shared_ptr<RunStartGate> run_start) {
  return agents::hooks::PermissionHook(handle, instance_id,
                                       handle.state<agents::PendingApprovals>(),
                                       std::make_shared<const std::set<std::string>>(),
                                       /*bypass_approvals=*/true, std::move(run_start));
}

// Empties `prepared.preamble` and `input.prompt`, so it can serve one run only. The instance id,
// project path and provider are not moved, because finish_run needs them after the agent has
// ended.
agents::chat::StartAgentRequest agent_request(SweAgentInput& input, PreparedRun& prepared,
                                              const std::string& model,
                                              agents::hooks::PermissionHook hook) {
  return agents::chat::StartAgentRequest{
      .session_id = input.instance_id,
      .project_path = prepared.project_path,
      .provider = prepared.provider,
      .model = model,
      .preamble = std::move(prepared.preamble),
      .prompt = quorl::completion::Message::user(std::move(input.prompt)),
      .history = {},
      .permission_hook = std::move(hook),
      .extra_tools = {},
      .persistent_memories = {},
      .plan_mode = false,
      .tool_profile = agents::chat::ToolProfile::SweBench,
  };
}

agents::chat::StartAgentServices agent_services(const app::AppHandle& handle,
                                                const Settings& settings) {
  return agents::chat::StartAgentServices{
      .app_handle = handle,
      .lsp_registry = handle.state<std::shared_ptr<lsp::LspRegistry>>(),
      .pending_questions = handle.state<agents::tools::ask_question::PendingQuestions>(),
      .command_start = settings.plain_start ? agents::tools::CommandStart::Plain
                                            : agents::tools::CommandStart::WithReaper,
  };
}

// What a finished agent run leaves: the patch, judged, or the message that ends the run. A
// provider's failure that the row or the model setting explains says so.
tl::expected<SweAgentOutput, std::string> finish_run(SweAgentInput& input, PreparedRun& prepared,
                                                     agents::chat::StartAgentOutput& output,
                                                     const patch::RunBase& base,
                                                     const Settings& settings,
                                                     const patch::Git& git) {
  // The patch is the tree the run leaves: a background job still writing or deleting files would
  // change it while it is read.
  process::end_all_groups(process::kDefaultKillGrace);
  // One path for each change, in order, so a file changed twice appears twice.
  std::vector<std::string> tool_paths;
  for (const auto& change : output.file_changes) tool_paths.push_back(change.path);
  auto finished =
      finish_swe_agent(std::move(input.instance_id), prepared.project_path, output.parts,
                       std::move(output.final_text), base, tool_paths, git);
  // A provider failure alone does not spoil a finished patch: the hint is added only when
  // finishing failed as well.
  if (finished || !output.failure) return finished;
  const RowPlace place{prepared.provider.base_url, settings.provider_type, settings.db_path,
                       settings.model};
  // row_fix may find nothing to blame, in which case with_row_hint returns the error unchanged.
  return tl::unexpected(
      with_row_hint(std::move(finished.error()), row_fix(*output.failure, settings.model), place));
}

}  // namespace

// The stop token goes to both the git calls and the agent. `prepared` stays alive to the end,
// since its gate, path and provider are used again after the agent returns.
tl::expected<SweAgentOutput, std::string> run_swe_agent(SweAgentInput input,
                                                        const Settings& settings,
                                                        std::stop_token stop) {
  // Every git call of the run, from its start to the patch, is made the same way.
  const patch::Git git(stop);
  auto prepared =
      prepare_swe_agent(input, settings.db_path, settings.provider_type, settings.model, git);
  if (!prepared) return tl::unexpected(std::move(prepared.error()));
  const app::AppHandle handle = prepared->shell.handle();
  auto hook = approving_hook(handle, input.instance_id, prepared->run_start);
  verbose_line("starting native start_agent()");
  auto output =
      agents::chat::start_agent(agent_request(input, *prepared, settings.model, std::move(hook)),
                                agent_services(handle, settings), stop);
  // Checked before the gate is asked, so an abandoned run neither waits for the count nor reports
  // a work tree error.
  if (!output && output.error().abandoned) return tl::unexpected(std::string("stopped"));
  // A directory git does not take for a work tree ended the run at its first tool call, or
  // ends it here; its message is the run's, whatever the agent made of the refusal.
  auto base = prepared->run_start->base();
  if (!base) return tl::unexpected(std::move(base.error()));
  // Comes after the gate's error on purpose: a refused work tree explains the run better than the
  // agent's own failure.
  if (!output) return tl::unexpected(std::move(output.error().message));
  verbose_line("start_agent() finished");
  return finish_run(input, *prepared, *output, *base, settings, git);
}

// The checks go from cheap to costly: errors among the turn's parts end it before any patch is
// taken, then the patch is taken, then the gate judges it against the same parts. Nothing about
// left-out files is printed until all three have passed.
tl::expected<SweAgentOutput, std::string> finish_swe_agent(
    std::string instance_id, const std::filesystem::path& project_path,
    const std::vector<agents::chat::TurnPart>& parts, std::string final_text,
    const patch::RunBase& base, const std::vector<std::string>& tool_paths, const patch::Git& git) {
  std::string errors;
  // Kept apart from `errors`, because an error part with an empty message must still fail the run.
  // Messages "a" and "b" are joined by a line feed, with none before the first.
  bool any_error = false;
  for (const auto& part : parts) {
    if (const auto* error = std::get_if<agents::chat::ErrorPart>(&part)) {
      if (any_error) errors.push_back('\n');
      errors += error->message;
      any_error = true;
    }
  }
  if (any_error) return tl::unexpected("agent turn failed: " + errors);

  auto patch = patch::take_patch(project_path, base, tool_paths, git);
  if (!patch) return tl::unexpected(std::move(patch.error()));
  // Lengths are in code points, not bytes, so "é" counts as one.
  verbose_line("patch_chars=" + std::to_string(quorl::text::count_code_points(patch->patch)) +
               " final_text_chars=" + std::to_string(quorl::text::count_code_points(final_text)));

  // A value here is the refusal's message, which replaces the patch as the result.
  if (auto refusal =
          agents::verification_gate::assess_patch(parts, patch->patch, patch->changed_paths)) {
    return tl::unexpected(std::move(*refusal));
  }
  if (!patch->left_out.empty()) {
    // Collected first and written in one call, one line for each file. Paths are quoted git's way,
    // so a line feed in a name cannot break the list.
    std::string lines;
    for (const auto& file : patch->left_out) {
      lines += "not in the patch (" + std::string(patch::left_out_text(file.reason)) +
               "): " + patch::git_quoted(file.path) + "\n";
    }
    // Only a run that prints its patch names them, so a failure stays one message. Best
    // effort: a closed standard error must not fail the run.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, lines.data(), lines.size());
  }
  return SweAgentOutput{std::move(instance_id), std::move(patch->patch), std::move(final_text)};
}

}  // namespace korvane::benchmark
