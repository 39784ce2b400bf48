// One short command (spawn, collect both pipes, reap), as every command a tool runs costs, beside
// N idle orphans handed to the program: sleeps whose shell has exited. Orphans are reaped as they
// exit, so while they run they should cost the commands nothing; the program's own CPU per
// command (every thread, children excluded) is the `cpu_us` counter.
//
//   bench_orphan_reap_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "process/descendants.hpp"
#include "process/groups.hpp"
#include "process/run.hpp"

namespace {

using korvane::process::Command;

double own_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Starts `count` idle sleeps below the program and waits until their shell has handed them over.
bool start_idle_orphans(long count) {
  if (count == 0) return true;
  auto started = korvane::process::run(
      Command{"sh",
              {"-c", "i=0; while [ $i -lt " + std::to_string(count) +
                         " ]; do sleep 100000 > /dev/null 2>&1 & i=$((i+1)); done"}});
  if (!started || started->status.code != 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (korvane::process::children_of(::getpid()).size() < static_cast<std::size_t>(count)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void CommandBesideIdleOrphans(benchmark::State& state) {
  // As the program entry does, before this benchmark starts any thread.
  static const bool subreaper = korvane::process::become_subreaper();
  if (!subreaper) {
    state.SkipWithError("the kernel refuses a subreaper");
    return;
  }
  if (!start_idle_orphans(state.range(0))) {
    state.SkipWithError("the idle orphans did not start");
    korvane::process::end_all_groups(std::chrono::milliseconds(500));
    return;
  }
  const Command command{"true"};
  const double cpu_before = own_cpu_us();
  for (auto _ : state) {
    auto ran = korvane::process::run(command);
    if (!ran || ran->status.code != 0) {
      state.SkipWithError("the command failed");
      break;
    }
  }
  state.counters["cpu_us"] =
      benchmark::Counter(own_cpu_us() - cpu_before, benchmark::Counter::kAvgIterations);
  korvane::process::end_all_groups(std::chrono::milliseconds(500));
}
BENCHMARK(CommandBesideIdleOrphans)
    ->ArgName("idle_orphans")
    ->Arg(0)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
