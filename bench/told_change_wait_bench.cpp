// What an edit waits for after a command copied N classes into a PHP project's vendor/ (a
// `composer require`): the server is told and indexes them, and the edit's list comes after that
// round. Beside it, the reference: the same edit after a command that changes nothing the server
// reads (N = 0). The real intelephense, from .deps/npm (scripts/setup.sh); the edit alone is timed.
//
//   bench_told_change_wait_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "modules/agents/tools/exec_command.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "process/run.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

namespace {

namespace lsp = korvane::lsp;

std::string ledger(const std::string& call) {
  return "<?php\nnamespace App;\n\nuse Acme\\Lib\\Clock;\n\nclass Ledger {\n"
         "  public function total(Clock $clock): int {\n    $clock->now();\n" +
         call + "\n    return 1;\n  }\n}\n";
}

// The command that copies `classes` generated classes into vendor/acme/big.
std::string copy_command(long classes) {
  if (classes == 0) return "echo nothing > notes.txt";
  return "mkdir -p ../big/src && cd ../big/src && i=0; while [ $i -lt " + std::to_string(classes) +
         " ]; do printf '<?php\\nnamespace Acme\\\\Big;\\n\\nclass Big%d {\\n  public function "
         "value(): int { return %d; }\\n}\\n' $i $i > Big$i.php; i=$((i+1)); done; "
         "cd - >/dev/null && cp -r ../big vendor/acme/big && rm -r ../big";
}

void BM_EditAfterToldCopy(benchmark::State& state) {
  lsp::ServerSearch search = lsp::ServerSearch::from_environment();
  search.path = KORVANE_SOURCE_DIR "/.deps/npm/node_modules/.bin:" + search.path;
  if (!lsp::find_server_executable("intelephense", search)) {
    state.SkipWithError("intelephense is not installed (scripts/setup.sh installs it)");
    return;
  }
  const long classes = state.range(0);
  for (auto _ : state) {
    korvane::test::TempDir dir;
    dir.write("app/composer.json", "{}\n");
    dir.write("app/vendor/acme/lib/src/Clock.php",
              "<?php\nnamespace Acme\\Lib;\n\nclass Clock {\n  public function now(): int { "
              "return 1; }\n}\n");
    const auto root = dir / "app";
    auto registry = std::make_shared<lsp::LspRegistry>(
        search, [](std::string_view) {}, korvane::walk::GitEnvironment{},
        lsp::SessionWaits{.cold_diagnostics = std::chrono::minutes(2)});
    const auto file = root / "src/Ledger.php";
    const auto edit = [&](const std::string& call) {
      const std::string text = ledger(call);
      dir.write("app/src/Ledger.php", text);
      return registry->diagnostics_for(root, file, text);
    };
    (void)edit("    $clock->zzqFirst();");  // the server started and indexed the project
    const korvane::agents::tools::ExecCommand exec(root.string(), "sh", registry->command_runs());
    const auto ran =
        exec.call(korvane::agents::tools::ExecCommandArgs{copy_command(classes), std::nullopt});
    if (!ran || ran->exit_code != 0) {
      state.SkipWithError("the copy command failed");
      return;
    }
    const auto began = std::chrono::steady_clock::now();
    const auto found = edit("    $clock->zzqSecond();");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (!found || !*found) {
      state.SkipWithError("the edit after the copy got no list");
      return;
    }
  }
  state.counters["classes"] = static_cast<double>(classes);
}
BENCHMARK(BM_EditAfterToldCopy)
    ->Arg(0)
    ->Arg(300)
    ->Arg(3000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
