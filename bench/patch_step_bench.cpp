// The patch step over many changed files: 3,000 text files without and with one Latin-1 file
// among them, 10,000 files whose change is the same line in UTF-8 or in Latin-1, one Latin-1
// file among 2,200 changed files with names as long as a deep project's, and 2,000 changed files
// beside 200 new ones. Changes that are not UTF-8 cost one more git call for their binary
// patches, not one per file, and that pass costs about what the text pass does: every pair stays
// within 2x of each other. The step asks git nothing the changed files' count or the new files
// make it ask again: the rows of one size cost about the same. Last, a run that made only empty
// folders 10 or 1,000 deep, with a FIFO at the bottom or not; a deletion beside a large new
// ignored folder, new or there at the start, with one deletion or 5,000; one deletion beside a
// new build of 20,000 objects; deletions beside thousands of files generated from their header;
// 10,000 new folders in a repository of 100,000 files; and where a run starts in a repository of 10
// or 100,000 files, its index refreshed or stale as in a copy.
//
//   bench_patch_step_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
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

// Names as long as a real project's (about 55 bytes), or a deep one's (about 90).
std::string file_name(int i, bool deep) {
  if (deep) {
    return "a_package_with_a_long_name/and_a_module_below_it/file_with_a_long_name_number_" +
           std::to_string(i) + ".txt";
  }
  return "a_module_with_a_long_name/file_with_a_long_name_" + std::to_string(i) + ".txt";
}

std::string new_file_name(int i) {
  return "a_new_package_of_the_run/with_its_module/new_file_with_a_long_name_" + std::to_string(i) +
         ".txt";
}

// A new repository in a temporary folder, removed with it, and where the run starts.
struct ScratchRepository {
  fs::path root;
  kp::RunBase base;

  explicit ScratchRepository(const std::string& stem) {
    std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    sh("cd " + root.string() +
       " && git init -q && git config user.email b@example.com && git config user.name b && "
       "git config gc.auto 0");
  }
  ~ScratchRepository() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ScratchRepository(const ScratchRepository&) = delete;
  ScratchRepository& operator=(const ScratchRepository&) = delete;
};

// `tracked` small C files in folders of 100, committed and packed, as a clone holds them.
void commit_c_files(const fs::path& root, int tracked) {
  for (int i = 0; i < tracked; ++i) {
    const fs::path folder = root / "src" / ("module_" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    write(folder / ("file_" + std::to_string(i % 100) + ".c"), "int f" + std::to_string(i) + ";\n");
  }
  sh("cd " + root.string() + " && git add -A && git commit -q -m base && git repack -adq");
}

// Committed and packed files, as a clone holds them, then every one of them changed in the work
// tree by one added line: "café" in UTF-8, or in Latin-1 for one file or for every file; and
// `added` new UTF-8 files.
struct Repository : ScratchRepository {
  Repository(int files, Latin1 latin1, int added, bool deep)
      : ScratchRepository("korvane-bench-step") {
    fs::create_directories(root / fs::path(file_name(0, deep)).parent_path());
    for (int i = 0; i < files; ++i) {
      write(root / file_name(i, deep), "file " + std::to_string(i) + "\nv1\n");
    }
    sh("cd " + root.string() + " && git add -A && git commit -q -m base && git repack -adq");
    base = kp::record_run_base(root);
    for (int i = 0; i < files; ++i) {
      const bool odd = latin1 == kEvery || (latin1 == kOne && i == files / 2);
      write(root / file_name(i, deep),
            "file " + std::to_string(i) + "\nv1\n" + (odd ? "caf\xe9\n" : "caf\xc3\xa9\n"));
    }
    if (added > 0) fs::create_directories(root / fs::path(new_file_name(0)).parent_path());
    for (int i = 0; i < added; ++i) {
      write(root / new_file_name(i), "new file " + std::to_string(i) + "\n");
    }
  }
};

// User and system time of the children that have been reaped, in milliseconds.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// git's CPU time per iteration since `before` (children_cpu_ms()), which a loaded machine moves
// far less than the real time.
void count_git_cpu(benchmark::State& state, double before) {
  state.counters["git_cpu_ms"] =
      benchmark::Counter((children_cpu_ms() - before) / static_cast<double>(state.iterations()));
}

// Times the step on `tree`, whose patch must change `changed` paths and leave nothing out (no
// move made up).
void time_moves_step(benchmark::State& state, const ScratchRepository& tree, std::size_t changed) {
  const double git_before = children_cpu_ms();
  for (auto _ : state) {
    auto patch = kp::take_patch(tree.root, tree.base);
    if (!patch || patch->changed_paths.size() != changed || !patch->left_out.empty()) {
      state.SkipWithError(patch ? "a wrong patch, or a move made up" : patch.error().c_str());
      break;
    }
  }
  count_git_cpu(state, git_before);
}

void PatchStep(benchmark::State& state) {
  static std::map<std::tuple<int, int, int, int>, std::unique_ptr<Repository>> repositories;
  const int files = static_cast<int>(state.range(0));
  const auto latin1 = static_cast<Latin1>(state.range(1));
  const int added = static_cast<int>(state.range(2));
  const bool deep = state.range(3) != 0;
  auto& repo = repositories[{files, latin1, added, deep}];
  if (!repo) repo = std::make_unique<Repository>(files, latin1, added, deep);
  const double git_before = children_cpu_ms();
  for (auto _ : state) {
    auto patch = kp::take_patch(repo->root, repo->base);
    if (!patch || patch->changed_paths.size() != static_cast<std::size_t>(files + added)) {
      state.SkipWithError(patch ? "wrong number of files" : patch.error().c_str());
      break;
    }
  }
  count_git_cpu(state, git_before);
}
BENCHMARK(PatchStep)
    ->ArgNames({"files", "latin1", "new", "deep"})
    ->Args({3000, kNone, 0, 0})
    ->Args({3000, kOne, 0, 0})
    ->Args({10000, kNone, 0, 0})
    ->Args({10000, kEvery, 0, 0})
    ->Args({2200, kOne, 0, 1})
    ->Args({2000, kNone, 200, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// A run that made nothing but empty folders nested `depth` deep, with a FIFO at the bottom or
// not: a committed file beside them, and no change to any. The FIFO search reads the new
// folders without asking git about each level: both depths make as many git calls, and what
// 1,000 levels add is the walks of the folders, git's and the step's own.
struct NestedFolders : ScratchRepository {
  NestedFolders(int depth, bool fifo) : ScratchRepository("korvane-bench-nested") {
    sh("cd " + root.string() + " && echo a > a.txt && git add -A && git commit -q -m base");
    base = kp::record_run_base(root);
    // From the root, as a command would make them: the absolute path of a deep folder may pass
    // what one system call takes.
    std::string bottom = "ch";
    for (int i = 0; i < depth; ++i) bottom += "/d";
    sh("cd " + root.string() + " && mkdir -p " + bottom +
       (fifo ? " && mkfifo " + bottom + "/p" : ""));
  }
};

void PatchStepNestedFolders(benchmark::State& state) {
  static std::map<std::pair<int, int>, std::unique_ptr<NestedFolders>> trees;
  const int depth = static_cast<int>(state.range(0));
  const bool fifo = state.range(1) != 0;
  auto& tree = trees[{depth, fifo}];
  if (!tree) tree = std::make_unique<NestedFolders>(depth, fifo);
  const double git_before = children_cpu_ms();
  for (auto _ : state) {
    auto patch = kp::take_patch(tree->root, tree->base);
    if (!patch || !patch->patch.empty() || patch->left_out.size() != (fifo ? 1u : 0u)) {
      state.SkipWithError(patch ? "the FIFO was missed or a change made up"
                                : patch.error().c_str());
      break;
    }
  }
  count_git_cpu(state, git_before);
}
BENCHMARK(PatchStepNestedFolders)
    ->ArgNames({"depth", "fifo"})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// The reference for the rows above: git's own listing of the new files on the same trees, which
// any patch of them needs. Each lstat and open of git's walk takes the path from the top, so
// git's cost grows with the square of the depth whatever the step does around it.
void GitListingNestedFolders(benchmark::State& state) {
  static std::map<int, std::unique_ptr<NestedFolders>> trees;
  const int depth = static_cast<int>(state.range(0));
  auto& tree = trees[depth];
  if (!tree) tree = std::make_unique<NestedFolders>(depth, false);
  const std::string listing =
      "git -C " + tree->root.string() + " ls-files -z --others --exclude-standard >/dev/null";
  const double git_before = children_cpu_ms();
  for (auto _ : state) sh(listing);
  count_git_cpu(state, git_before);
}
BENCHMARK(GitListingNestedFolders)
    ->ArgName("depth")
    ->Arg(10)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// Deletions beside a large ignored folder, as `rm a.txt` beside an `npm install` or a build
// makes it: `files` small files in folders of 100 below `node_modules/` or `build/`, each within
// twice a deleted file's size, with `deletions` tracked files deleted; the folder made by the run,
// or there at the start and untouched by it. Naming the files moved out of the patch's sight
// costs the deleted files and one look at each ignored file, never their product: the rows with a
// deletion stay within a few times those without, and 100,000 files cost about twice 50,000.
// Below `build/` every file is measured for likeness with the deleted ones; below
// `node_modules/`, whose new files are an install's, only those named as a deleted file was.
struct IgnoredFolder : ScratchRepository {
  IgnoredFolder(int files, int deletions, bool packages, bool at_start)
      : ScratchRepository("korvane-bench-ignored") {
    const std::string folder = packages ? "node_modules" : "build";
    write(root / ".gitignore", folder + "/\n");
    fs::create_directories(root / "tracked");
    for (int i = 0; i < std::max(deletions, 1) + 1; ++i) {
      write(root / "tracked" / ("file_" + std::to_string(i) + ".txt"),
            "the tracked file number " + std::to_string(i) + "\n");
    }
    // Packed, as a clone holds them.
    sh("cd " + root.string() + " && git add -A && git commit -q -m base && git repack -adq");
    auto make_folder = [&] {
      for (int i = 0; i < files; ++i) {
        const fs::path in = root / folder / ("package_" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(in);
        write(in / ("module_" + std::to_string(i % 100) + ".js"),
              "module.exports = " + std::to_string(i) + ";\n");
      }
    };
    if (at_start) make_folder();
    base = kp::record_run_base(root);
    if (!at_start) make_folder();
    for (int i = 0; i < deletions; ++i) {
      fs::remove(root / "tracked" / ("file_" + std::to_string(i) + ".txt"));
    }
  }
};

void PatchStepIgnoredFolder(benchmark::State& state) {
  static std::map<std::tuple<int, int, int, int>, std::unique_ptr<IgnoredFolder>> trees;
  const int files = static_cast<int>(state.range(0));
  const int deletions = static_cast<int>(state.range(1));
  const bool packages = state.range(2) != 0;
  const bool at_start = state.range(3) != 0;
  auto& tree = trees[{files, deletions, packages, at_start}];
  if (!tree) tree = std::make_unique<IgnoredFolder>(files, deletions, packages, at_start);
  time_moves_step(state, *tree, static_cast<std::size_t>(deletions));
}
BENCHMARK(PatchStepIgnoredFolder)
    ->ArgNames({"ignored", "deletions", "packages", "at_start"})
    ->Args({50000, 0, 1, 0})
    ->Args({50000, 1, 1, 0})
    ->Args({100000, 0, 1, 0})
    ->Args({100000, 1, 1, 0})
    ->Args({50000, 1, 0, 0})
    ->Args({50000, 5000, 0, 0})
    ->Args({50000, 5000, 1, 0})
    ->Args({50000, 0, 1, 1})
    ->Args({50000, 1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// One deletion beside a new build of objects, as `rm notes.txt` beside `make` leaves it: a
// tracked 27 KB text file deleted, then `objects` new 1 to 40 KB object files below an ignored
// `build/`, and `texts` new 20 KB text files beside them. A text file's move is text: each object
// costs a look at its first bytes, never a read of it whole, and the text files cost a read each.
struct BuildObjects : ScratchRepository {
  BuildObjects(int objects, int texts) : ScratchRepository("korvane-bench-objects") {
    write(root / ".gitignore", "build/\n");
    std::string notes;
    for (int i = 0; notes.size() < 27000; ++i) {
      notes += "a line of the project's notes, number " + std::to_string(i) + "\n";
    }
    write(root / "notes.txt", notes);
    write(root / "kept.txt", "kept\n");
    sh("cd " + root.string() + " && git add -A && git commit -q -m base && git repack -adq");
    base = kp::record_run_base(root);
    fs::remove(root / "notes.txt");
    std::uint64_t seed = 0x9e3779b97f4a7c15;
    auto next = [&] {
      seed = seed * 6364136223846793005 + 1442695040888963407;
      return static_cast<std::uint32_t>(seed >> 33);
    };
    for (int i = 0; i < objects; ++i) {
      const fs::path in = root / "build" / ("dir_" + std::to_string(i / 500));
      if (i % 500 == 0) fs::create_directories(in);
      std::string object(
          "\x7f"
          "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0",
          16);
      const std::size_t size = 1024 + next() % (39 * 1024);
      while (object.size() < size) object.push_back(static_cast<char>(next()));
      write(in / ("object_" + std::to_string(i) + ".o"), object);
    }
    for (int i = 0; i < texts; ++i) {
      const fs::path in = root / "build" / ("text_" + std::to_string(i / 500));
      if (i % 500 == 0) fs::create_directories(in);
      std::string text;
      for (int line = 0; text.size() < 20 * 1024; ++line) {
        text += "generated text " + std::to_string(i) + " at line " + std::to_string(line) + "\n";
      }
      write(in / ("text_" + std::to_string(i) + ".txt"), text);
    }
  }
};

void PatchStepBuildObjects(benchmark::State& state) {
  static std::map<std::pair<int, int>, std::unique_ptr<BuildObjects>> trees;
  const int objects = static_cast<int>(state.range(0));
  const int texts = static_cast<int>(state.range(1));
  auto& tree = trees[{objects, texts}];
  if (!tree) tree = std::make_unique<BuildObjects>(objects, texts);
  time_moves_step(state, *tree, 1);
}
BENCHMARK(PatchStepBuildObjects)
    ->ArgNames({"objects", "texts"})
    ->Args({0, 0})  // the reference: the deletion alone
    ->Args({20000, 0})
    ->Args({20000, 2000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Deletions beside files generated from the project's licence header: 600 tracked files that
// share a 20-line header and differ in three lines, `deletions` of them deleted, then `generated`
// new files below an ignored `gen/`, each the header and a line. What the files still in the tree
// hold is no deleted file's own: a generated file is compared with none of them, and the rows
// grow with the generated files, not with deletions times generated files.
struct HeaderSharing : ScratchRepository {
  HeaderSharing(int deletions, int generated) : ScratchRepository("korvane-bench-header") {
    write(root / ".gitignore", "gen/\n");
    std::string header;
    for (int i = 1; i <= 20; ++i) {
      header += "# Licensed under the project's terms, header line " + std::to_string(i) + "\n";
    }
    fs::create_directories(root / "pkg");
    for (int i = 0; i < 600; ++i) {
      std::string own;
      for (int line = 0; line < 3; ++line) {
        own += "VALUE_" + std::to_string(i) + "_" + std::to_string(line) + " = 1\n";
      }
      write(root / "pkg" / ("m_" + std::to_string(i) + ".py"), header + own);
    }
    sh("cd " + root.string() + " && git add -A && git commit -q -m base && git repack -adq");
    base = kp::record_run_base(root);
    for (int i = 0; i < deletions; ++i)
      fs::remove(root / "pkg" / ("m_" + std::to_string(i) + ".py"));
    for (int i = 0; i < generated; ++i) {
      const fs::path in = root / "gen" / ("part_" + std::to_string(i / 500));
      if (i % 500 == 0) fs::create_directories(in);
      write(in / ("g_" + std::to_string(i) + ".py"),
            header + "GENERATED_" + std::to_string(i) + " = 1\n");
    }
  }
};

void PatchStepHeaderSharing(benchmark::State& state) {
  static std::map<std::pair<int, int>, std::unique_ptr<HeaderSharing>> trees;
  const int deletions = static_cast<int>(state.range(0));
  const int generated = static_cast<int>(state.range(1));
  auto& tree = trees[{deletions, generated}];
  if (!tree) tree = std::make_unique<HeaderSharing>(deletions, generated);
  time_moves_step(state, *tree, static_cast<std::size_t>(deletions));
}
BENCHMARK(PatchStepHeaderSharing)
    ->ArgNames({"deletions", "generated"})
    ->Args({1, 5000})
    ->Args({1, 20000})
    ->Args({32, 5000})
    ->Args({32, 20000})
    ->Args({500, 5000})
    ->Args({500, 20000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Where the run starts, in a repository of `tracked` files: what comes before the first request
// (the directory checked; where the work tree is evident, git is not asked yet), and the start
// read at the first tool call, every tracked file's identity among it, either at once or, as in a
// run, after the first answer took `answer_ms` to come: the identities are taken meanwhile. What
// precedes the first request costs the same for 10 files and 100,000. In a `copied` repository
// (`cp -a`, as an image or an unpack leaves it) every entry's stat is stale and the count of files
// that differed at the start hashes them all: the first tool does not wait for it (count_ms, how
// long it took from the start, is apart), and stays within half a second of the same repository
// with its index refreshed.
struct TrackedFiles : ScratchRepository {
  TrackedFiles(int tracked, bool copied) : ScratchRepository("korvane-bench-start") {
    commit_c_files(root, tracked);
    if (copied) {
      const std::string at = root.string();
      sh("cp -a " + at + " " + at + ".copy && rm -rf " + at + " && mv " + at + ".copy " + at);
    }
  }
};

void RunStart(benchmark::State& state) {
  static std::map<std::pair<int, bool>, std::unique_ptr<TrackedFiles>> trees;
  const int tracked = static_cast<int>(state.range(0));
  const int base_after_ms = static_cast<int>(state.range(1));
  const bool copied = state.range(2) != 0;
  auto& tree = trees[{tracked, copied}];
  if (!tree) tree = std::make_unique<TrackedFiles>(tracked, copied);
  double count_ms = 0;
  for (auto _ : state) {
    auto reader = std::make_unique<kp::RunBaseReader>(tree->root);
    if (!reader->check_work_tree()) {
      state.SkipWithError("not a work tree");
      break;
    }
    if (base_after_ms < 0) {
      state.PauseTiming();
      reader.reset();
      state.ResumeTiming();
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    reader->start();
    if (base_after_ms > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(base_after_ms));
      state.ResumeTiming();
    }
    if (reader->base().identities->size() != static_cast<std::size_t>(tracked)) {
      state.SkipWithError("identities missing");
      break;
    }
    state.PauseTiming();
    const auto counted = reader->changed_at_start(/*wait=*/true);
    count_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    reader.reset();
    if (counted && *counted && **counted > 0) {
      state.SkipWithError("changes counted where there are none");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["count_ms"] = benchmark::Counter(
      count_ms / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
}
BENCHMARK(RunStart)
    ->ArgNames({"tracked", "answer_ms", "copied"})
    ->Args({10, -1, 0})
    ->Args({100000, -1, 0})
    ->Args({10, 0, 0})
    ->Args({100000, 0, 0})
    ->Args({100000, 1000, 0})
    ->Args({10, 0, 1})
    ->Args({100000, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// New folders in a large repository: `tracked` committed files in folders of 100, then 10,000
// empty folders made side by side as `seq 10000 | xargs mkdir` makes them. The step asks git
// which of them it ignores without a look at the index per folder: it stays within a few times
// git's own listing of the new files on the same tree (GitListingLargeIndex).
struct LargeIndex : ScratchRepository {
  explicit LargeIndex(int tracked) : ScratchRepository("korvane-bench-index") {
    commit_c_files(root, tracked);
    base = kp::record_run_base(root);
    sh("cd " + root.string() + " && mkdir w && cd w && seq 10000 | xargs mkdir");
  }
};

LargeIndex& large_index() {
  static LargeIndex tree(100000);
  return tree;
}

void PatchStepNewFoldersLargeIndex(benchmark::State& state) {
  auto& tree = large_index();
  const double git_before = children_cpu_ms();
  for (auto _ : state) {
    auto patch = kp::take_patch(tree.root, tree.base);
    if (!patch || !patch->patch.empty() || !patch->left_out.empty()) {
      state.SkipWithError(patch ? "a change made up" : patch.error().c_str());
      break;
    }
  }
  count_git_cpu(state, git_before);
}
BENCHMARK(PatchStepNewFoldersLargeIndex)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void GitListingLargeIndex(benchmark::State& state) {
  auto& tree = large_index();
  const std::string listing =
      "git -C " + tree.root.string() + " ls-files -z --others --exclude-standard >/dev/null";
  const double git_before = children_cpu_ms();
  for (auto _ : state) sh(listing);
  count_git_cpu(state, git_before);
}
BENCHMARK(GitListingLargeIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
