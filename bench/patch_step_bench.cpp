// The patch step over many changed files: 3,000 text files without and with one Latin-1 file
// among them, and 10,000 files whose change is the same line in UTF-8 or in Latin-1. Changes
// that are not UTF-8 cost one more git call for their binary patches, not one per file, and that
// pass costs about what the text pass does: every pair stays within 2x of each other.
//
//   bench_patch_step_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "patch/take_patch.hpp"

namespace {

namespace fs = std::filesystem;
namespace kp = korvane::patch;

enum Latin1 { kNone = 0, kOne = 1, kEvery = 2 };

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// Names as long as a real project's.
std::string file_name(int i) {
  return "a_module_with_a_long_name/file_with_a_long_name_" + std::to_string(i) + ".txt";
}

// Committed and packed files, as a clone holds them, then every one of them changed in the work
// tree by one added line: "café" in UTF-8, or in Latin-1 for one file or for every file.
struct Repository {
  fs::path root;
  kp::RunBase base;

  Repository(int files, Latin1 latin1) {
    std::string tmpl = (fs::temp_directory_path() / "korvane-bench-step-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    const std::string git = "git -C " + root.string() + " ";
    sh(git + "init -q && " + git + "config user.email b@example.com && " + git +
       "config user.name b && " + git + "config gc.auto 0");
    fs::create_directories(root / fs::path(file_name(0)).parent_path());
    for (int i = 0; i < files; ++i) {
      write(root / file_name(i), "file " + std::to_string(i) + "\nv1\n");
    }
    sh("cd " + root.string() + " && git add -A && git commit -q -m base && git repack -adq");
    base = kp::record_run_base(root);
    for (int i = 0; i < files; ++i) {
      const bool odd = latin1 == kEvery || (latin1 == kOne && i == files / 2);
      write(root / file_name(i),
            "file " + std::to_string(i) + "\nv1\n" + (odd ? "caf\xe9\n" : "caf\xc3\xa9\n"));
    }
  }
  ~Repository() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void PatchStep(benchmark::State& state) {
  static std::map<std::pair<int, int>, std::unique_ptr<Repository>> repositories;
  const int files = static_cast<int>(state.range(0));
  const auto latin1 = static_cast<Latin1>(state.range(1));
  auto& repo = repositories[{files, latin1}];
  if (!repo) repo = std::make_unique<Repository>(files, latin1);
  for (auto _ : state) {
    auto patch = kp::take_patch(repo->root, repo->base);
    if (!patch || patch->changed_paths.size() != static_cast<std::size_t>(files)) {
      state.SkipWithError(patch ? "wrong number of files" : patch.error().c_str());
      break;
    }
  }
}
BENCHMARK(PatchStep)
    ->ArgNames({"files", "latin1"})
    ->Args({3000, kNone})
    ->Args({3000, kOne})
    ->Args({10000, kNone})
    ->Args({10000, kEvery})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
