// Starting a short command and collecting its exit, as every command a tool runs costs, with and
// without other threads of the process running on other cores (the agent has several). Each
// munmap of the process's memory interrupts the cores running those threads to flush their TLBs.
// A command's shell starts below our reaper (a child in our memory): the rows with it show what
// that hand-off adds to a command.
//
//   bench_spawn_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "process/child.hpp"

namespace {

using korvane::process::Child;
using korvane::process::Command;
using korvane::process::Stdio;
using korvane::process::StdioSetup;

void SpawnAndReap(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < state.range(0); ++i) {
    busy.emplace_back([&stop] {
      std::uint64_t spins = 0;
      while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
    });
  }
  Command command{"true"};
  // A command's shell starts below the reaper: what the hand-off through it adds.
  command.adopt_orphans = state.range(1) != 0;
  for (auto _ : state) {
    auto child = Child::spawn(command, StdioSetup{Stdio::kNull, Stdio::kPipe, Stdio::kPipe});
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    if (child->reap().code != 0) state.SkipWithError("the command failed");
  }
  stop = true;
  for (auto& thread : busy) thread.join();
}
BENCHMARK(SpawnAndReap)
    ->ArgNames({"busy_threads", "reaper"})
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
