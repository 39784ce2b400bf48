// A run's patch of about 68 MB (text files rewritten line by line, with quotes, backslashes,
// tabs and carriage returns to escape, and binary files replaced) taken from git and written as
// the result line, beside `git diff --binary` alone writing the same patch to /dev/null.
// `patch_MB` is the patch's size; `peak_rss_MB` is how far the process's peak resident size rose
// over its size before the step, and `rss_per_patch` that rise over the patch's size.
//
//   bench_large_patch_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "benchmark/swe_agent.hpp"
#include "benchmark/swe_agent_io.hpp"
#include "patch/run_base.hpp"
#include "peak_memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace kb = korvane::benchmark;

constexpr int kTextFiles = 20;
constexpr std::size_t kTextBytes = 1200 << 10;
constexpr int kBinaryFiles = 8;
constexpr std::size_t kBinaryBytes = 1 << 20;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

std::string text_file(int file, int version) {
  std::string text;
  for (int line = 0; text.size() < kTextBytes; ++line) {
    text += "v" + std::to_string(version) + " file " + std::to_string(file) + " line " +
            std::to_string(line) + "\t\"quoted\" back\\slash caf\xC3\xA9 \r\n";
  }
  return text;
}

std::string random_bytes(std::mt19937_64& random) {
  std::string bytes(kBinaryBytes, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// The repository, built once: committed files, then every one of them changed in the work tree.
struct Repository {
  fs::path root;
  korvane::patch::RunBase base;

  Repository() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-bench-patch-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::mt19937_64 random(21);
    sh("git -C " + root.string() + " init -q && git -C " + root.string() +
       " config user.email b@example.com && git -C " + root.string() + " config user.name b");
    for (int i = 0; i < kTextFiles; ++i)
      write(root / ("t" + std::to_string(i) + ".txt"), text_file(i, 1));
    for (int i = 0; i < kBinaryFiles; ++i)
      write(root / ("b" + std::to_string(i) + ".bin"), random_bytes(random));
    sh("cd " + root.string() + " && git add -A && git commit -q -m base");
    base = korvane::patch::record_run_base(root);
    for (int i = 0; i < kTextFiles; ++i)
      write(root / ("t" + std::to_string(i) + ".txt"), text_file(i, 2));
    for (int i = 0; i < kBinaryFiles; ++i)
      write(root / ("b" + std::to_string(i) + ".bin"), random_bytes(random));
  }
  ~Repository() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Repository& repository() {
  static const Repository repo;
  return repo;
}

void GitDiffAlone(benchmark::State& state) {
  const auto& repo = repository();
  for (auto _ : state) sh("cd " + repo.root.string() + " && git diff --binary HEAD > /dev/null");
}
BENCHMARK(GitDiffAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// From the end of the agent run to the result line: the patch taken, judged and written.
void PatchToResultLine(benchmark::State& state) {
  const auto& repo = repository();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::size_t patch_bytes = 0;
  double peak_mb = 0;
  for (auto _ : state) {
    bench::reset_peak_rss();
    const long before = bench::status_kib("VmRSS");
    {
      auto output = kb::finish_swe_agent("bench-1", repo.root, {}, "done", repo.base);
      if (!output) {
        state.SkipWithError(output.error().c_str());
        break;
      }
      patch_bytes = output->patch.size();
      if (auto written = kb::write_swe_agent_output(null, *output); !written) {
        state.SkipWithError(written.error().c_str());
        break;
      }
    }
    peak_mb = std::max(peak_mb, static_cast<double>(bench::status_kib("VmHWM") - before) / 1024.0);
  }
  ::close(null);
  const double patch_mb = static_cast<double>(patch_bytes) / (1 << 20);
  state.counters["patch_MB"] = patch_mb;
  state.counters["peak_rss_MB"] = peak_mb;
  state.counters["rss_per_patch"] = patch_mb > 0 ? peak_mb / patch_mb : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * patch_bytes));
}
BENCHMARK(PatchToResultLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
