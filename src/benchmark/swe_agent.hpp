#pragma once

// One benchmark task from standard input to the result line on standard output.
//
// The stages run in a fixed order on the calling thread: settings, provider row, shell,
// preamble, agent run, patch, gate, output. Every failure is one error message, passed up
// unchanged; the program entry writes it to standard error and exits with status 1, and nothing
// is written to standard output then.

#include <filesystem>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "app/app.hpp"
#include "benchmark/git_diff.hpp"
#include "benchmark/swe_agent_io.hpp"
#include "modules/agents/chat/turn_part.hpp"
#include "modules/settings/providers/provider.hpp"

namespace korvane::benchmark {

// The whole entry: reads the task from standard input, runs it and writes the result line.
// Once `stop` is requested nothing is written to standard output.
tl::expected<void, std::string> run_swe_agent_cli(std::stop_token stop = {});

// One run with resolved settings: every stage from the provider row to the gate.
tl::expected<SweAgentOutput, std::string> run_swe_agent(SweAgentInput input,
                                                        const std::filesystem::path& db_path,
                                                        const std::string& provider_type,
                                                        const std::string& model,
                                                        std::stop_token stop = {});

// What the agent run starts from. The shell must outlive everything taken from it.
struct PreparedRun {
  std::filesystem::path project_path;  // the task's repo_path, neither resolved nor checked
  settings::providers::Provider provider;
  app::App shell;
  std::string preamble;
  // Read by git since the stages began; taken just before the agent run.
  RunBaseReader run_base;
};

// The stages before the agent run: provider row, shell, preamble; git reads the run's start
// meanwhile.
tl::expected<PreparedRun, std::string> prepare_swe_agent(const SweAgentInput& input,
                                                         const std::filesystem::path& db_path,
                                                         const std::string& provider_type,
                                                         const std::string& model);

// The stages after the agent run: the transcript's error parts end the run, then the patch is
// taken from `project_path` against `base` (see git_diff) and judged by the verification gate
// on the paths git reports. `tool_paths` are the files the run's file tools changed.
tl::expected<SweAgentOutput, std::string> finish_swe_agent(
    std::string instance_id, const std::filesystem::path& project_path,
    const std::vector<agents::chat::TurnPart>& parts, std::string final_text,
    const RunBase& base = {}, const std::vector<std::string>& tool_paths = {});

}  // namespace korvane::benchmark
