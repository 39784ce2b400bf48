#include <cstdio>
#include <string>

#include "benchmark/program_setup.hpp"
#include "benchmark/settings.hpp"
#include "benchmark/swe_agent.hpp"
#include "process/signals.hpp"

int main(int argc, char** argv) {
  if (const auto answered = korvane::benchmark::answer_command_line(argc, argv)) return *answered;
  // Every setting is judged before anything runs: a value the program does not take is a usage
  // error, not a silent default.
  const auto settings = korvane::benchmark::read_settings();
  if (const auto refused = korvane::benchmark::refuse_settings(settings)) return *refused;
  korvane::benchmark::prepare_program();
  // Before any thread starts, so that every thread leaves these signals to the watcher.
  korvane::process::TerminationSignals signals;
  if (!signals.start_error().empty()) {
    const std::string line = "cannot start: " + signals.start_error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  auto result = korvane::benchmark::run_swe_agent_cli(*settings, signals.token());
  if (signals.received() != 0) signals.end_by_signal();
  if (!result) {
    const std::string line = result.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
