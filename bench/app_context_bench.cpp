// The compiled-in application context, built once in every run's start path: its whole
// construction (thread start, configuration, manifests, command authority, asset table).
//
//   bench_app_context_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include "app/context.hpp"

namespace {

void BM_GenerateContext(benchmark::State& state) {
  for (auto _ : state) {
    korvane::app::Context ctx = korvane::app::generate_context();
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_GenerateContext)->Unit(benchmark::kMicrosecond);

}  // namespace
