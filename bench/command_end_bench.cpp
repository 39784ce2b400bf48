// One trivial command as the agent runs it (`exec_command`, whose end tells code intelligence
// whether the command left processes behind) with N unrelated processes on the machine: idle
// sleeps that are init's, not ours. Knowing what a command left behind must not grow with what
// runs elsewhere, so the program's own CPU per command (every thread, children excluded; the
// `cpu_us` counter) should be the same for every N. Beside it, the same command with the program
// at two sizes.
//
//   bench_command_end_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "modules/agents/tools/exec_command.hpp"
#include "modules/lsp/command_runs.hpp"
#include "process/run.hpp"

namespace {

double own_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The program's resident size now, in MiB.
long resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// `count` idle sleeps whose shell has exited, so that they are init's; their pids, for the end.
std::vector<pid_t> start_unrelated(long count) {
  std::vector<pid_t> pids;
  if (count == 0) return pids;
  auto started = korvane::process::run(korvane::process::Command{
      "sh",
      {"-c", "i=0; while [ $i -lt " + std::to_string(count) +
                 " ]; do sleep 100000 < /dev/null > /dev/null 2>&1 & echo $!; i=$((i+1)); done"}});
  if (!started) return pids;
  std::istringstream lines(started->out.bytes);
  for (pid_t pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

void end_by_pid(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

// Runs `true` once per iteration and counts the program's own CPU per command (`cpu_us`).
void run_trivial_commands(benchmark::State& state) {
  const auto runs = std::make_shared<korvane::lsp::CommandRuns>();
  // sh: the machine's login profile would be most of what is measured.
  const korvane::agents::tools::ExecCommand exec(std::filesystem::current_path().string(), "sh",
                                                 runs);
  const double cpu_before = own_cpu_us();
  for (auto _ : state) {
    auto ran =
        exec.call(korvane::agents::tools::ExecCommandArgs{"true", std::nullopt, false, false});
    if (!ran || ran->exit_code != 0) {
      state.SkipWithError("the command failed");
      break;
    }
  }
  state.counters["cpu_us"] =
      benchmark::Counter(own_cpu_us() - cpu_before, benchmark::Counter::kAvgIterations);
}

void CommandBesideUnrelatedProcesses(benchmark::State& state) {
  const auto unrelated = start_unrelated(state.range(0));
  if (static_cast<long>(unrelated.size()) != state.range(0)) {
    state.SkipWithError("the unrelated processes did not start");
    end_by_pid(unrelated);
    return;
  }
  run_trivial_commands(state);
  end_by_pid(unrelated);
}
BENCHMARK(CommandBesideUnrelatedProcesses)
    ->ArgName("unrelated")
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same trivial command with the program at about N MiB resident (ballast it has written to,
// as after a large answer): starting a command must not copy the program, so the program's own
// CPU per command (`cpu_us`) should be the same at every size, and the same as beside the
// unrelated processes above.
void CommandAtProgramSize(benchmark::State& state) {
  const long ballast_mib = std::max(0L, state.range(0) - resident_mib());
  std::vector<char> ballast(static_cast<std::size_t>(ballast_mib) * 1024 * 1024);
  for (std::size_t at = 0; at < ballast.size(); at += 4096) ballast[at] = static_cast<char>(at);
  benchmark::DoNotOptimize(ballast.data());
  state.counters["resident_mib"] = static_cast<double>(resident_mib());
  run_trivial_commands(state);
}
BENCHMARK(CommandAtProgramSize)
    ->ArgName("resident_mib")
    ->Arg(20)
    ->Arg(200)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
