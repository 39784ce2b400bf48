// The real intelephense, on a fresh HOME with a committed project dated an hour back, where what
// it is told of and what it announces decide which of its lists answer an edit: a command that
// changes a file it does not index, one that changes a file it does, and the server behind a relay
// that hides its work.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "installed_servers.hpp"
#include "json/parse.hpp"
#include "lsp_test_support.hpp"
#include "modules/agents/tools/exec_command.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "process/run.hpp"
#include "process_probe.hpp"
#include "test_paths.hpp"

namespace korvane::lsp::php_rounds_tests {
namespace {

namespace fs = std::filesystem;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;

// The ledger with `calls` lines that call a method of Clock, the last one EDIT, which edits
// replace.
std::string ledger(const std::string& edit) {
  return "<?php\nnamespace App;\n\nuse Acme\\Lib\\Clock;\n\nclass Ledger {\n"
         "  public function total(Clock $clock): int {\n"
         "    $clock->now();\n" +
         edit +
         "\n"
         "    return 1;\n  }\n}\n";
}
constexpr uint32_t kEditLine = 9;

const char* const kClock =
    "<?php\nnamespace Acme\\Lib;\n\nclass Clock {\n  public function now(): int { return 1; }\n}\n";

// A committed project: the ledger, a vendored package with its tests, and `more` files; every
// file dated an hour back.
void make_project(const TempDir& dir, int more_classes = 0) {
  dir.write("composer.json", "{}\n");
  dir.write("src/Ledger.php", ledger("    $clock->now();"));
  dir.write("vendor/acme/lib/src/Clock.php", kClock);
  dir.write("vendor/acme/lib/tests/FooTest.php", "<?php\nclass FooTest {}\n");
  for (int i = 0; i < more_classes; ++i) {
    const std::string name = "Gen" + std::to_string(i);
    dir.write("src/Gen/" + name + ".php", "<?php\nnamespace App\\Gen;\n\nclass " + name +
                                              " {\n  public function value(): int {"
                                              " return " +
                                              std::to_string(i) + "; }\n}\n");
  }
  const auto committed = process::run(process::Command{
      "sh",
      {"-c",
       "git init -q && git add -A && git -c user.name=T -c user.email=t@example.invalid "
       "commit -q -m start"},
      dir.path()});
  ASSERT_TRUE(committed && committed->status.code == 0);
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    fs::last_write_time(entry.path(), then);
  }
}

// The servers of search, each with HOME at dir/home, as on a machine where none ran before.
ServerSearch with_fresh_home(const TempDir& dir, ServerSearch search) {
  const auto found = find_server_executable("intelephense", search);
  if (!found) return search;
  const auto wrapper =
      dir.write("home-bin/intelephense", "#!/bin/sh\nHOME='" + (dir / "home").string() +
                                             "' exec '" + found->string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  fs::create_directories(dir / "home");
  search.path = (dir / "home-bin").string() + ":" + search.path;
  return search;
}

// A registry whose intelephense runs behind the relay (each list held hold_ms, with relay_args)
// and with HOME in tools, as on a machine where it never ran.
std::shared_ptr<LspRegistry> relayed_intelephense(const TempDir& tools, int hold_ms,
                                                  const std::string& relay_args,
                                                  LineRecorder& lines) {
  return std::make_shared<LspRegistry>(
      with_fresh_home(tools,
                      lsp_testing::relayed_servers(tools, "intelephense", hold_ms, relay_args)),
      lines.sink(), walk::GitEnvironment{}, lsp_testing::patient_waits());
}

// Whether `found` holds an error on `line` whose message names `part`.
bool has_error(const EditDiagnosticsResult& found, uint32_t line, const std::string& part) {
  if (!found) return false;
  for (const auto& d : *found) {
    if (d.severity == "error" && d.line == line && d.message.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Writes the ledger with `call` as its edit line, as an edit tool does, and asks for its list.
EditDiagnosticsResult edit_ledger(LspRegistry& registry, const TempDir& project,
                                  const std::string& call) {
  const std::string text = ledger(call);
  project.write("src/Ledger.php", text);
  auto found = registry.diagnostics_for(project.path(), project / "src/Ledger.php", text);
  EXPECT_TRUE(found.has_value());
  return found.value_or(EditDiagnosticsResult(tl::unexpect, "no language"));
}

// The files intelephense was told of, as the relay logged what the program sent.
std::string told_files(const fs::path& log) {
  std::string told;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("workspace/didChangeWatchedFiles") != std::string::npos &&
        line.find("\"from\":\"client\"") != std::string::npos) {
      told += line + "\n";
    }
  }
  return told;
}

// A command that changes a vendored package's test (which intelephense excludes) tells it nothing,
// and the edits after it carry their errors; one that changes a file it indexes (Clock loses the
// method the ledger calls) is told, and the next edit's list is made with that change.
TEST(RealIntelephense, ACommandOnAFileItDoesNotIndexCostsTheNextEditsNothing) {
  const LanguageConfig& config = *lookup_by_extension("php");
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir project;
  TempDir tools;
  make_project(project);
  const fs::path log = tools / "traffic.log";
  LineRecorder lines;
  auto registry = relayed_intelephense(tools, 0, "--log '" + log.string() + "'", lines);
  const auto edit = [&](const std::string& call) { return edit_ledger(*registry, project, call); };
  const agents::tools::ExecCommand exec(project.path().string(), "sh", registry->command_runs());
  const auto run = [&](const std::string& cmd) {
    auto out = exec.call(agents::tools::ExecCommandArgs{cmd, std::nullopt, false, false});
    ASSERT_TRUE(out && out->exit_code == 0) << cmd;
  };

  auto found = edit("    $clock->zzqMissing1();");
  EXPECT_TRUE(has_error(found, kEditLine, "zzqMissing1"))
      << (found ? ::testing::PrintToString(*found) : found.error());
  run("echo '// x' >> vendor/acme/lib/tests/FooTest.php");
  for (const char* missing : {"zzqMissing2", "zzqMissing3"}) {
    found = edit(std::string("    $clock->") + missing + "();");
    EXPECT_TRUE(has_error(found, kEditLine, missing))
        << (found ? ::testing::PrintToString(*found) : found.error())
        << ::testing::PrintToString(lines.lines());
  }
  EXPECT_EQ(told_files(log).find("FooTest.php"), std::string::npos) << told_files(log);

  // Clock loses now(): the ledger's line 8 breaks, which only a list made after the server's
  // round for Clock.php shows.
  run("sed -i 's/now()/later()/' vendor/acme/lib/src/Clock.php");
  found = edit("    $clock->later();");
  EXPECT_TRUE(has_error(found, kEditLine - 1, "now"))
      << (found ? ::testing::PrintToString(*found) : found.error());
  EXPECT_NE(told_files(log).find("Clock.php"), std::string::npos);
}

// A command copies 3,000 classes into vendor/ after the server indexed the project: it is told,
// and indexes them for many seconds. The edits after it wait for that round as a cold edit waits
// (not the warm 3 s an edit gets otherwise) and each carries its own list, right: the program's
// limits, but the cold one long enough for a loaded machine.
TEST(RealIntelephense, EditsAfterAToldInstallWaitForItsIndex) {
  const LanguageConfig& config = *lookup_by_extension("php");
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir project;
  TempDir tools;
  make_project(project);
  LineRecorder lines;
  auto registry = std::make_shared<LspRegistry>(
      with_fresh_home(tools, lsp_testing::installed_servers()), lines.sink(),
      walk::GitEnvironment{}, SessionWaits{.cold_diagnostics = std::chrono::minutes(2)});
  const auto edit = [&](const std::string& call) { return edit_ledger(*registry, project, call); };
  const auto shown = [&](const EditDiagnosticsResult& found) {
    return (found ? ::testing::PrintToString(*found) : found.error()) + "\n" +
           ::testing::PrintToString(lines.lines());
  };
  auto found = edit("    $clock->zzqMissing1();");
  ASSERT_TRUE(has_error(found, kEditLine, "zzqMissing1")) << shown(found);

  const agents::tools::ExecCommand exec(project.path().string(), "sh", registry->command_runs());
  const std::string copy =
      "mkdir -p ../big/src && cd ../big/src && i=0; while [ $i -lt 3000 ]; do "
      "printf '<?php\\nnamespace Acme\\\\Big;\\n\\nclass Big%d {\\n  public function value(): "
      "int { return %d; }\\n}\\n' $i $i > Big$i.php; i=$((i+1)); done; cd - >/dev/null && "
      "cp -r ../big vendor/acme/big && rm -r ../big";
  const auto ran = exec.call(agents::tools::ExecCommandArgs{copy, std::nullopt, false, false});
  ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->stderr_text : ran.error().to_string());

  const struct {
    std::string call;
    std::vector<std::string> errors;  // the parts of the edit line's error messages
  } steps[] = {
      {"    (new \\Acme\\Big\\Big2999())->value();", {}},
      {"    (new \\Acme\\Big\\Big1500())->valu();", {"valu"}},
      {"    (new \\Acme\\Big\\Big7())->value();", {}},
  };
  for (const auto& step : steps) {
    found = edit(step.call);
    ASSERT_TRUE(found.has_value()) << step.call << "\n" << shown(found);
    std::vector<std::string> errors;
    for (const auto& d : *found) {
      if (d.severity == "error") errors.push_back(d.message);
    }
    EXPECT_EQ(errors.size(), step.errors.size()) << step.call << "\n" << shown(found);
    for (const auto& part : step.errors) {
      EXPECT_TRUE(has_error(found, kEditLine, part)) << step.call << "\n" << shown(found);
    }
  }
}

// Behind a relay that drops its $/progress, runs it a quarter of the time (a loaded machine) and
// holds each list back past the 10 s a telling is owed a round, intelephense's first list for the
// file opened while it still indexes 2,000 classes (empty: made before its index) comes after that
// bound; a broken edit is never answered with it. The list it publishes of its own once indexed
// shows its index built, and answers the edit; where that takes longer than the edit may wait, the
// edit is said to be unavailable, with the cause.
TEST(RealIntelephense, AServerThatHidesItsWorkNeverAnswersABrokenEditWithAnEmptyList) {
  const LanguageConfig& config = *lookup_by_extension("php");
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir project;
  TempDir tools;
  make_project(project, /*more_classes=*/2000);
  LineRecorder lines;
  auto registry = relayed_intelephense(tools, 11000, "--drop-progress --cpu-share 0.25", lines);
  const fs::path file = project / "src/Ledger.php";
  const std::string text = ledger("    $clock->zzqMissing1();");
  project.write("src/Ledger.php", text);
  const auto found = registry->diagnostics_for(project.path(), file, text);
  ASSERT_TRUE(found.has_value());
  if (*found) {
    EXPECT_TRUE(has_error(*found, kEditLine, "zzqMissing1"))
        << ::testing::PrintToString(**found) << ::testing::PrintToString(lines.lines());
  } else {
    // Unavailable, with its cause, is the only other answer: no list known complete, or on a
    // loaded machine none at all by the limit.
    EXPECT_TRUE(found->error().find("announced no work") != std::string::npos ||
                found->error().starts_with("intelephense published no diagnostics for this edit"))
        << found->error();
  }
}

// Whether the relay logged the end of work the server announced (and the program never saw).
bool work_ended(const fs::path& log) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto entry = quorl::json::parse(line);
    if (!entry || entry->value("from", "") != "server" || !entry->contains("message")) continue;
    const auto& message = (*entry)["message"];
    if (message.value("method", "") != "$/progress") continue;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) continue;
    const auto value = params->find("value");
    if (value != params->end() && value->is_object() && value->value("kind", "") == "end") {
      return true;
    }
  }
  return false;
}

// Behind a relay that drops its $/progress, intelephense has indexed a small project before the
// first edit (a lookup started it and opened the ledger): it then publishes one list per change
// and none of its own. Told of the edited file, closed for it first, it indexes the file in a
// round whose list shows its index built, and the edits carry their errors.
TEST(RealIntelephense, AServerThatHidesItsWorkAndIndexedBeforeTheEditAnswersIt) {
  const LanguageConfig& config = *lookup_by_extension("php");
  if (const auto missing = lsp_testing::missing_server(config)) GTEST_SKIP() << *missing;
  TempDir project;
  TempDir tools;
  make_project(project);
  const fs::path log = tools / "traffic.log";
  LineRecorder lines;
  auto registry =
      relayed_intelephense(tools, 0, "--drop-progress --log '" + log.string() + "'", lines);
  registry->find_references(kEditLine - 1, 13, project.path(), "now", std::nullopt,
                            std::string("src/Ledger.php"), 10, false);
  ASSERT_TRUE(test::eventually([&] { return work_ended(log); }, std::chrono::minutes(2)));
  const fs::path file = project / "src/Ledger.php";
  for (const char* missing : {"zzqMissing1", "zzqMissing2"}) {
    const std::string text = ledger(std::string("    $clock->") + missing + "();");
    project.write("src/Ledger.php", text);
    const auto found = registry->diagnostics_for(project.path(), file, text);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(has_error(*found, kEditLine, missing))
        << (*found ? ::testing::PrintToString(**found) : found->error())
        << ::testing::PrintToString(lines.lines());
    if (::testing::Test::HasFailure()) {
      // Which list answered shows in the traffic (its progress left out).
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (line.find("progress") == std::string::npos) std::cerr << line.substr(0, 400) << "\n";
      }
      return;
    }
  }
}

}  // namespace
}  // namespace korvane::lsp::php_rounds_tests
