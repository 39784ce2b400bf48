// The gitignore-aware walk of a 50,000-file repository beside `git ls-files -o
// --exclude-standard` on the same tree, in the same run.
//
//   bench_walk_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "process/run.hpp"
#include "walk/walker.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 500;
constexpr int kFilesPerDir = 100;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A repository of kDirs directories (nested two deep) with kFilesPerDir files each, a root
// .gitignore with the usual kinds of rules and a .gitignore in every tenth directory.
struct Tree {
  fs::path dir;
  fs::path root;
  fs::path home;

  Tree() {
    std::string templ = (fs::temp_directory_path() / "korvane-walk-bench-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    root = dir / "repo";
    home = dir / "home";
    fs::create_directories(home);
    write(root / ".gitignore", "*.log\n/generated/\nbuild-*/\n**/cache/**\n!keep.log\n*.tmp\n");
    write(home / ".config/git/ignore", "*.bak\n");
    for (int d = 0; d < kDirs; ++d) {
      const fs::path sub = root / ("pkg" + std::to_string(d / 25)) / ("mod" + std::to_string(d));
      if (d % 10 == 0) write(sub / ".gitignore", "*.txt\n!readme.txt\n");
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerDir; ++f) {
        static const char* kExt[] = {".py", ".ts", ".log", ".txt", ".go", ".bak", ".rs", ".md"};
        std::ofstream(sub / ("file" + std::to_string(f) + kExt[f % 8])) << "x\n";
      }
    }
    run({"git", "init", "-q"});
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  korvane::process::RunOutput run(std::vector<std::string> command) const {
    std::vector<std::string> args = {"-u", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM=1",
                                     "HOME=" + home.string()};
    args.insert(args.end(), command.begin(), command.end());
    return *korvane::process::run(korvane::process::Command{"env", args, root});
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

size_t walk_count() {
  korvane::walk::WalkOptions options;
  options.git.home = tree().home;
  size_t files = 0;
  korvane::walk::walk(
      tree().root, options,
      [&](const korvane::walk::WalkEntry& e) {
        files += e.type == korvane::walk::EntryType::kFile;
        return true;
      },
      [](const korvane::walk::WalkError&) { return true; });
  return files;
}

size_t git_count() {
  const auto out = tree().run({"git", "ls-files", "-o", "--exclude-standard"});
  size_t lines = 0;
  for (char c : out.out.bytes) lines += c == '\n';
  return lines;
}

void BM_Walk(benchmark::State& state) {
  // .gitignore files are hidden entries, so git lists them and the walk does not.
  const size_t hidden = kDirs / 10 + 1;
  if (walk_count() + hidden != git_count()) state.SkipWithError("walk and git disagree");
  size_t files = 0;
  for (auto _ : state) files = walk_count();
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);

void BM_GitLsFiles(benchmark::State& state) {
  size_t files = 0;
  for (auto _ : state) files = git_count();
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_GitLsFiles)->Unit(benchmark::kMillisecond);

}  // namespace
