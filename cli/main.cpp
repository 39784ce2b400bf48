#include <cstdio>
#include <string>

#include "benchmark/swe_agent.hpp"
#include "patch/git.hpp"
#include "process/allocator.hpp"
#include "process/descriptor_limit.hpp"
#include "process/groups.hpp"
#include "process/signals.hpp"

int main() {
  // repo_path names the repository, for the program's git calls and the agent's commands alike.
  // First: nothing may read the environment while it changes.
  korvane::patch::drop_repository_locating_variables();
  korvane::process::keep_freed_memory_for_reuse();
  korvane::process::ignore_write_signals();
  // So that the run's end can hold every process it finds; commands get the limit we had.
  korvane::process::raise_descriptor_limit();
  // So that a command's orphans, wherever they went, are still ours to end, and are reaped as
  // they exit.
  korvane::process::become_subreaper();
  // Before any thread starts, so that every thread leaves these signals to the watcher.
  korvane::process::TerminationSignals signals;
  auto result = korvane::benchmark::run_swe_agent_cli(signals.token());
  if (signals.received() != 0) signals.end_by_signal();
  if (!result) {
    const std::string line = result.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
