// read_file and patch_file on a 2 MiB source file, patch_file with the session database (opened
// as a run opens it) and the run's change collector as a run has them. `written_MiB` and
// `read_MiB` are the bytes one edit passed through write and read calls (/proc/self/io: the
// file, the database and its journal).
//
// PatchFileWithDiagnostics/N: a small edit of one file of a Python project of N source files,
// with its diagnostics from the scripted fake language server (which answers at once), so that
// the time is the program's own: what it does around the server for each edit.
//
//   bench_file_tools_bench --benchmark_filter=PatchFile
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "app/app.hpp"
#include "benchmark/open_db.hpp"
#include "db/db_state.hpp"
#include "modules/agents/tools/change_collector.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/agents/tools/patch_file.hpp"
#include "modules/agents/tools/read_file.hpp"
#include "modules/agents/tools/session_baselines.hpp"
#include "modules/lsp/diagnostics_lookup.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "peak_memory.hpp"
#include "temp_dir.hpp"
#include "test_database.hpp"
#include "test_paths.hpp"

namespace {

namespace tools = korvane::agents::tools;

constexpr std::size_t kFileBytes = 2 * 1024 * 1024;
// A limit past the last line: the whole file is read, as an edit requires.
constexpr std::uint64_t kAllLines = 1000000;

// Numbered source-like whole lines, at most `bytes` (read_file's size limit is inclusive).
std::string source_text(std::size_t bytes) {
  std::string text;
  for (std::size_t line = 0; text.size() < bytes; ++line) {
    text += "    total += compute(item_" + std::to_string(line) + ", \"value\");  // step\n";
  }
  text.resize(text.rfind('\n', bytes - 1) + 1);
  return text;
}

korvane::db::Connection run_connection(const korvane::testing::TestDatabase& database) {
  auto conn = korvane::benchmark::open_run_db(database.path());
  if (!conn) std::abort();
  return std::move(*conn);
}

// What the file tools of a run share: the application's states, the database, the collector.
struct RunState {
  korvane::test::TempDir dir;
  korvane::testing::TestDatabase database;
  korvane::app::App app;
  tools::FileChangeCollectorHandle collector = std::make_shared<tools::SharedFileChangeCollector>();

  RunState() {
    app.handle().manage(tools::FileReadCache{});
    app.handle().emplace<tools::SessionBaselines>();
    app.handle().emplace<korvane::db::DbState>(run_connection(database));
  }
};

struct Workspace : RunState {
  Workspace() { dir.write("big.cpp", source_text(kFileBytes)); }
  tools::ReadFile reader() { return tools::ReadFile(app.handle(), dir.path().string(), "s1"); }
  tools::PatchFile patcher() {
    return tools::PatchFile(
        tools::EditContext{app.handle(), dir.path().string(), "s1", collector, {}});
  }
};

void ReadFile2MiB(benchmark::State& state) {
  Workspace workspace;
  auto reader = workspace.reader();
  for (auto _ : state) {
    auto out = reader.call(tools::ReadFileArgs{"big.cpp", std::nullopt, kAllLines});
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(ReadFile2MiB)->Unit(benchmark::kMillisecond);

// Later edits: the file's row already exists, and no edit takes the file back to its baseline.
void PatchFile2MiB(benchmark::State& state) {
  Workspace workspace;
  auto reader = workspace.reader();
  if (!reader.call(tools::ReadFileArgs{"big.cpp", std::nullopt, kAllLines})) {
    state.SkipWithError("read failed");
    return;
  }
  auto patcher = workspace.patcher();
  if (auto first = patcher.call(tools::PatchFileArgs{"big.cpp", "item_100,", "first_100,", false});
      !first) {
    const std::string error = first.error().to_string();
    state.SkipWithError(error.c_str());
    return;
  }
  bool forth = true;
  const long long written = bench::proc_field("/proc/self/io", "wchar");
  const long long read = bench::proc_field("/proc/self/io", "rchar");
  for (auto _ : state) {
    auto out =
        forth ? patcher.call(tools::PatchFileArgs{"big.cpp", "item_20000,", "next_20000,", false})
              : patcher.call(tools::PatchFileArgs{"big.cpp", "next_20000,", "item_20000,", false});
    if (!out) {
      const std::string error = out.error().to_string();
      state.SkipWithError(error.c_str());
    }
    forth = !forth;
  }
  const double edits = static_cast<double>(state.iterations());
  state.counters["written_MiB"] =
      static_cast<double>(bench::proc_field("/proc/self/io", "wchar") - written) / edits /
      (1 << 20);
  state.counters["read_MiB"] =
      static_cast<double>(bench::proc_field("/proc/self/io", "rchar") - read) / edits / (1 << 20);
}
BENCHMARK(PatchFile2MiB)->Unit(benchmark::kMillisecond);

// The project: pyproject.toml and `files` modules in folders of 100, the fake language server in
// place of pyright-langserver.
struct ServedProject : RunState {
  std::shared_ptr<korvane::lsp::LspRegistry> registry;

  explicit ServedProject(int files) {
    dir.write("project/pyproject.toml", "[project]\nname = \"demo\"\n");
    for (int i = 0; i < files; ++i) {
      dir.write("project/pkg" + std::to_string(i / 100) + "/m" + std::to_string(i) + ".py",
                "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
    }
    // Each edit's list names its version, so it is taken as soon as it comes.
    const auto server = dir.write("bin/pyright-langserver", "#!/bin/sh\nexec '" KORVANE_BIN_DIR
                                                            "/fake-language-server' \"$@\"\n");
    std::filesystem::permissions(server, std::filesystem::perms::owner_all);
    registry = std::make_shared<korvane::lsp::LspRegistry>(
        korvane::lsp::ServerSearch{(dir / "bin").string(), dir / "no-home", {}},
        [](const std::string&) {});
  }
};

void PatchFileWithDiagnostics(benchmark::State& state) {
  ServedProject project(static_cast<int>(state.range(0)));
  const std::string root = (project.dir / "project").string();
  tools::ReadFile reader(project.app.handle(), root, "s1");
  tools::PatchFile patcher(tools::EditContext{project.app.handle(), root, "s1", project.collector,
                                              korvane::lsp::diagnostics_lookup(project.registry)});
  const std::string file = "pkg0/m1.py";
  // The read before any edit, and a first edit that starts the server.
  const auto edit = [&](const std::string& from, const std::string& to) {
    auto out = patcher.call(tools::PatchFileArgs{file, from, to, false});
    if (!out) {
      const std::string error = out.error().to_string();
      state.SkipWithError(error.c_str());
      return false;
    }
    if (!out->diagnostics) {
      state.SkipWithError("the edit carries no diagnostics");
      return false;
    }
    return true;
  };
  if (!reader.call(tools::ReadFileArgs{file, std::nullopt, kAllLines}) ||
      !edit("return 1", "return 10")) {
    if (!state.error_occurred()) state.SkipWithError("read failed");
    return;
  }
  bool forth = true;
  for (auto _ : state) {
    if (!(forth ? edit("return 10", "return 11") : edit("return 11", "return 10"))) break;
    forth = !forth;
  }
  state.counters["files"] = static_cast<double>(state.range(0));
}
BENCHMARK(PatchFileWithDiagnostics)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
