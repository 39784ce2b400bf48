// What commands that each leave a background job behind cost the program while the jobs run:
// processes below the program beyond the jobs themselves (`extra_processes` per job, the keeper
// counted once for the run) and descriptors the program holds (`descriptors` per job). Beside
// it, the same jobs left by plain shells started the plain way (vfork and exec, no reaper): the
// reference, where each job is its one process and holds nothing of ours.
//
//   bench_left_jobs_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "process/descendants.hpp"
#include "process/groups.hpp"
#include "process/run.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t own_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Every live process below the program.
std::size_t processes_below() {
  korvane::process::Descendants found;
  return found.add_below(::getpid());
}

void LeftJobs(benchmark::State& state, bool below_reapers) {
  static const bool subreaper = korvane::process::become_subreaper();
  const long jobs = state.range(0);
  double extra_sum = 0, descriptors_sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    korvane::process::end_all_groups(std::chrono::milliseconds(500));
    // One command first, so that what every run holds (the keeper and our end of it) is there.
    korvane::process::Command first{"sh", {"-c", "true"}};
    first.adopt_orphans = below_reapers;
    (void)korvane::process::run(first);
    const std::size_t descriptors_before = own_descriptors();
    const std::size_t processes_before = processes_below();
    state.ResumeTiming();
    for (long k = 0; k < jobs; ++k) {
      korvane::process::Command command{"sh", {"-c", "sleep 600 > /dev/null 2>&1 &"}};
      command.adopt_orphans = below_reapers;
      if (!korvane::process::run(command)) {
        state.SkipWithError("a command did not start");
        break;
      }
    }
    state.PauseTiming();
    // The jobs themselves aside.
    extra_sum += (static_cast<double>(processes_below()) - static_cast<double>(processes_before) -
                  static_cast<double>(jobs)) /
                 static_cast<double>(jobs);
    descriptors_sum +=
        (static_cast<double>(own_descriptors()) - static_cast<double>(descriptors_before)) /
        static_cast<double>(jobs);
    korvane::process::end_all_groups(std::chrono::milliseconds(500));
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["extra_processes"] = extra_sum / runs;
  state.counters["descriptors"] = descriptors_sum / runs;
  state.counters["subreaper"] = subreaper ? 1 : 0;
}

void JobsLeftBelowReapers(benchmark::State& state) { LeftJobs(state, true); }
BENCHMARK(JobsLeftBelowReapers)->ArgName("jobs")->Arg(20)->Arg(100)->Iterations(3)->UseRealTime();

void JobsLeftByPlainShells(benchmark::State& state) { LeftJobs(state, false); }
BENCHMARK(JobsLeftByPlainShells)->ArgName("jobs")->Arg(20)->Arg(100)->Iterations(3)->UseRealTime();

}  // namespace
