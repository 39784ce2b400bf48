// The look at what a PHP project's server reads beyond its sources, taken after every command: a
// Composer vendor/ folder of 30,000 files (a large framework's), listed beside `find` on the same
// folder, in the same run.
//
//   bench_dependency_files_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "modules/lsp/dependency_files.hpp"
#include "modules/lsp/language_config.hpp"
#include "process/run.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kPackages = 300;
constexpr int kFilesPerPackage = 100;

struct Project {
  fs::path root;

  Project() {
    std::string templ = (fs::temp_directory_path() / "korvane-deps-bench-XXXXXX").string();
    root = ::mkdtemp(templ.data());
    std::ofstream(root / "composer.json") << "{}\n";
    std::ofstream(root / "composer.lock") << "{}\n";
    for (int p = 0; p < kPackages; ++p) {
      const fs::path src =
          root / "vendor" / ("acme" + std::to_string(p / 30)) / ("pkg" + std::to_string(p)) / "src";
      fs::create_directories(src);
      // Nine in ten PHP, the rest what packages bring beside (licences, docs, JSON).
      for (int f = 0; f < kFilesPerPackage; ++f) {
        std::ofstream(src / ("File" + std::to_string(f) + (f % 10 == 0 ? ".md" : ".php")))
            << "<?php\n";
      }
    }
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Project& project() {
  static const Project p;
  return p;
}

const korvane::lsp::LanguageConfig& php() { return *korvane::lsp::lookup_by_extension("php"); }

void BM_DependencyFiles(benchmark::State& state) {
  const fs::path& root = project().root;  // made before the timing
  size_t files = 0;
  for (auto _ : state) files = korvane::lsp::dependency_files(php(), root).size();
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_DependencyFiles)->Unit(benchmark::kMillisecond);

// The reference: find listing the same PHP files.
void BM_Find(benchmark::State& state) {
  const fs::path vendor = project().root / "vendor";
  size_t files = 0;
  for (auto _ : state) {
    const auto out = korvane::process::run(
        korvane::process::Command{"find", {vendor.string(), "-type", "f", "-name", "*.php"}});
    files = 0;
    for (char c : out->out.bytes) files += c == '\n';
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond);

}  // namespace
