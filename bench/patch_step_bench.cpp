// The patch step over 3,000 changed text files, without and with one Latin-1 file among them:
// the Latin-1 file costs one more git call for its binary patch, not one call per file, so the
// two stay within 2x of each other.
//
//   bench_patch_step_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "benchmark/git_diff.hpp"

namespace {

namespace fs = std::filesystem;
namespace kb = korvane::benchmark;

constexpr int kFiles = 3000;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// Committed files, then every one of them changed in the work tree; with `latin1`, one of the
// changes is not UTF-8.
struct Repository {
  fs::path root;
  kb::RunBase base;

  explicit Repository(bool latin1) {
    std::string tmpl = (fs::temp_directory_path() / "korvane-bench-step-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    sh("git -C " + root.string() + " init -q && git -C " + root.string() +
       " config user.email b@example.com && git -C " + root.string() + " config user.name b");
    for (int i = 0; i < kFiles; ++i) {
      write(root / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\nv1\n");
    }
    sh("cd " + root.string() + " && git add -A && git commit -q -m base");
    base = kb::record_run_base(root);
    for (int i = 0; i < kFiles; ++i) {
      const bool odd_one = latin1 && i == kFiles / 2;
      write(root / ("f" + std::to_string(i) + ".txt"),
            "file " + std::to_string(i) + (odd_one ? "\ncaf\xe9\n" : "\nv2\n"));
    }
  }
  ~Repository() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void PatchStep(benchmark::State& state) {
  static const Repository plain(false);
  static const Repository latin1(true);
  const Repository& repo = state.range(0) ? latin1 : plain;
  for (auto _ : state) {
    auto patch = kb::git_diff(repo.root, repo.base);
    if (!patch || patch->changed_paths.size() != kFiles) {
      state.SkipWithError(patch ? "wrong number of files" : patch.error().c_str());
      break;
    }
  }
}
BENCHMARK(PatchStep)->ArgName("latin1")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(5);

}  // namespace
