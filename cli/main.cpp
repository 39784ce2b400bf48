#include <cstdio>
#include <string>

#include "benchmark/program_setup.hpp"
#include "benchmark/swe_agent.hpp"
#include "process/signals.hpp"

int main(int argc, char** argv) {
  if (const auto answered = korvane::benchmark::answer_command_line(argc, argv)) return *answered;
  korvane::benchmark::prepare_program();
  // Before any thread starts, so that every thread leaves these signals to the watcher.
  korvane::process::TerminationSignals signals;
  if (!signals.start_error().empty()) {
    const std::string line = "cannot start: " + signals.start_error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  auto result = korvane::benchmark::run_swe_agent_cli(signals.token());
  if (signals.received() != 0) signals.end_by_signal();
  if (!result) {
    const std::string line = result.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
