#include <cstdio>
#include <string>

#include "benchmark/swe_agent.hpp"
#include "process/signals.hpp"

int main() {
  korvane::process::ignore_sigpipe();
  auto result = korvane::benchmark::run_swe_agent_cli();
  if (!result) {
    const std::string line = result.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
