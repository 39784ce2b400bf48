// The real korvane-swe binary in a repository that works against it and with a model that leaves
// work and processes everywhere: settings and hooks that would reshape the patch or run the
// repository's programs, a clean filter that never ends, files made by commands, spill files
// staged with everything else, background processes, and commands that look for the program's
// own settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "cli_turns.hpp"
#include "mock_provider.hpp"
#include "page_server.hpp"
#include "process/child.hpp"
#include "process_probe.hpp"

namespace korvane::benchmark::testing {
namespace {

using korvane::test::eventually;
using korvane::test::processes_with_argument;

void write_hook_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// The lines of standard error that name a new file left out of the patch, the names only.
std::vector<std::string> left_out_names(const std::string& err) {
  const std::string prefix =
      "not in the patch (a new file that is not UTF-8 text of at most 1 MiB): ";
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < err.size()) {
    const auto end = err.find('\n', at);
    const std::string line = err.substr(at, end - at);
    if (line.starts_with(prefix)) names.push_back(line.substr(prefix.size()));
    at = end == std::string::npos ? err.size() : end + 1;
  }
  return names;
}

// An argument no other process has, to find a test's processes wherever they went.
std::string unique_sleep(int n) {
  return "9999" + std::to_string(n) + "." + std::to_string(::getpid() % 1000 + 1);
}

class SweCliWork : public SweCli {};

// Settings of the repository and of the user that would make the patch empty (an external diff),
// unprefixed, without context, converted, coloured or mis-quoted, and an fsmonitor and a hook
// that git would run: the printed patch still applies to a clean checkout, and none of those
// programs runs.
TEST_F(SweCliWork, HostileGitSettingsNeitherShapeThePatchNorRunPrograms) {
  auto files = kSampleFiles;
  // Lines after the fix, so that a hunk without context would not apply.
  files[0].second += "\n\nTWO = add(1, 1)\n";
  files.push_back({".gitattributes", "*.py diff=shout\n"});
  files.push_back({"\xc3\xa4.txt", "x\n"});
  fs::remove_all(repo_);
  make_git_repo(repo_, files);
  const fs::path marks = dir_.path() / "marks";
  fs::create_directories(marks);
  auto mark = [&](const char* name) { return "touch '" + (marks / name).string() + "'\n"; };
  write_hook_script(dir_.path() / "external", mark("external"));
  write_hook_script(dir_.path() / "fsmonitor", mark("fsmonitor") + "exit 1\n");
  write_hook_script(repo_ / ".git" / "hooks" / "post-index-change", mark("post-index-change"));
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"diff.external", (dir_.path() / "external").string()},
           {"diff.noprefix", "true"},
           {"diff.context", "0"},
           {"core.quotePath", "false"},
           {"diff.shout.textconv", "touch '" + (marks / "textconv").string() + "'; tr a-z A-Z <"},
           {"core.fsmonitor", (dir_.path() / "fsmonitor").string()},
       }) {
    run_ok("git", {"config", key, value}, repo_);
  }
  // The user's own settings (HOME is the test's directory).
  write_file(dir_.path() / ".gitconfig",
             "[color]\n\tui = always\n[diff]\n\tmnemonicPrefix = true\n");

  MockProviderServer server({
      tool_turn("call_read", "read_file", {{"path", "calc.py"}}),
      tool_turn(
          "call_fix", "patch_file",
          {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}}),
      tool_turn("call_write", "write_file", {{"path", "helpers.py"}, {"content", "ONE = 1\n"}}),
      tool_turn("call_edit", "exec_command",
                {{"cmd", "echo y > \xc3\xa4.txt && pytest -q -p no:cacheprovider"}}),
      text_turn({"Fixed."}),
  });
  provider_for(server);
  auto r = run_korvane_swe(task("h-1", "Fix add."), env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string patch = printed_patch(r.out);
  EXPECT_NE(patch.find("diff --git a/calc.py b/calc.py\n"), std::string::npos) << patch;
  EXPECT_NE(patch.find("+    return a + b\n"), std::string::npos) << patch;
  EXPECT_NE(patch.find("diff --git \"a/\\303\\244.txt\" \"b/\\303\\244.txt\"\n"), std::string::npos)
      << patch;
  EXPECT_EQ(patch.find('\x1b'), std::string::npos) << patch;
  EXPECT_EQ(patch.find("\xef\xbf\xbd"), std::string::npos) << patch;

  ASSERT_EQ(apply_to_fresh(dir_.path(), patch, files), "") << patch;
  for (const char* name : {"calc.py", "helpers.py", "\xc3\xa4.txt"}) {
    EXPECT_EQ(read_file(dir_.path() / "fresh" / name), read_file(repo_ / name)) << name;
  }
  std::vector<std::string> ran;
  for (const auto& entry : fs::directory_iterator(marks)) ran.push_back(entry.path().filename());
  EXPECT_EQ(ran, std::vector<std::string>{});
}

// A repository that gives its Python files a diff driver, and a command that writes a byte that
// is not UTF-8 into one: the printed patch still applies byte for byte.
TEST_F(SweCliWork, ANonUtf8EditUnderARepositoryDiffDriverStillApplies) {
  auto files = kSampleFiles;
  files.push_back({".gitattributes", "*.py diff=python\n"});
  files.push_back({"names.py", "x = 1\n"});
  fs::remove_all(repo_);
  make_git_repo(repo_, files);
  MockProviderServer server({
      tool_turn("call_read", "read_file", {{"path", "calc.py"}}),
      tool_turn(
          "call_fix", "patch_file",
          {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}}),
      tool_turn("call_edit", "exec_command", {{"cmd", "printf 'x = \"caf\\351\"\\n' > names.py"}}),
      tool_turn("call_test", "exec_command", {{"cmd", "pytest -q -p no:cacheprovider"}}),
      text_turn({"Fixed."}),
  });
  provider_for(server);
  auto r = run_korvane_swe(task("d-1", "Fix add."), env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string patch = printed_patch(r.out);
  EXPECT_EQ(patch.find("\xef\xbf\xbd"), std::string::npos) << patch;
  ASSERT_EQ(apply_to_fresh(dir_.path(), patch, files), "") << patch;
  EXPECT_EQ(read_file(dir_.path() / "fresh" / "names.py"), "x = \"caf\xe9\"\n");
  EXPECT_EQ(read_file(dir_.path() / "fresh" / "calc.py"), read_file(repo_ / "calc.py"));
}

// A clean filter that never ends: the patch's git calls end at their time limit, the run ends
// with a message saying so, and neither git, the filter nor the run's temporary folder is left.
// On SIGTERM meanwhile the run ends at once, leaving nothing either.
TEST_F(SweCliWork, AHangingCleanFilterEndsTheRunAndLeavesNothing) {
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "time limit");
    fs::remove_all(repo_);
    make_git_repo(repo_, {{"data.txt", "one\n"}, {".gitattributes", "data.txt filter=hang\n"}});
    const std::string marker = unique_sleep(by_signal ? 1 : 2);
    const fs::path filtering = dir_.path() / "filtering";
    fs::remove(filtering);
    run_ok("git",
           {"config", "filter.hang.clean",
            "touch '" + filtering.string() + "'; sleep " + marker + "; cat"},
           repo_);
    const fs::path tmp = dir_.path() / "tmp";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    MockProviderServer server({
        tool_turn("call_edit", "exec_command", {{"cmd", "echo two > data.txt"}}),
        text_turn({"Edited."}),
    });
    provider_for(server);
    auto environment = env();
    environment["TMPDIR"] = tmp.string();
    auto child = process::Child::spawn(
        korvane_swe_command(task("f-1", "Edit."), environment, dir_.path()),
        process::StdioSetup{process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kPipe});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    ASSERT_TRUE(eventually([&] { return fs::exists(filtering); }, std::chrono::seconds(120)))
        << "git never ran the filter";
    if (by_signal) ::kill(child->pid(), SIGTERM);
    // Both pipes are read to their end only once every process holding them has gone.
    std::string out, err;
    auto& out_pipe = child->stdout_pipe();
    auto& err_pipe = child->stderr_pipe();
    char buffer[4096];
    for (auto* pipe : {&out_pipe, &err_pipe}) {
      for (;;) {
        const ssize_t n = ::read(pipe->get(), buffer, sizeof buffer);
        if (n <= 0) break;
        (pipe == &out_pipe ? out : err).append(buffer, static_cast<std::size_t>(n));
      }
    }
    const auto status = child->reap();
    fs::remove(db_);
    EXPECT_EQ(out, "");
    if (by_signal) {
      EXPECT_EQ(status.signal, SIGTERM) << err;
    } else {
      EXPECT_EQ(status.code, 1);
      EXPECT_TRUE(after_lsp_lines(err).ends_with(
          "git update-index failed: git did not finish within 120 s\n"))
          << err;
    }
    EXPECT_TRUE(eventually([&] { return processes_with_argument(marker).empty(); }))
        << "the filter outlived the run";
    for (pid_t pid : processes_with_argument(marker)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
  }
}

// Files made by commands are work: a move, a copy, a here-document, an empty package file from
// write_file. Bytecode left by compiling is not, and each such file is named on standard error.
TEST_F(SweCliWork, FilesMadeByCommandsEnterThePatchAndBytecodeIsNamed) {
  MockProviderServer server({
      tool_turn("call_read", "read_file", {{"path", "calc.py"}}),
      tool_turn(
          "call_fix", "patch_file",
          {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}}),
      tool_turn("call_files", "exec_command",
                {{"cmd",
                  "mv test_calc.py test_add.py && cp test_add.py test_copy.py && mkdir pkg && "
                  "cat > notes.py <<'EOF'\nNOTE = 'written by a here-document'\nEOF"}}),
      tool_turn("call_init", "write_file", {{"path", "pkg/__init__.py"}, {"content", ""}}),
      tool_turn("call_test", "exec_command",
                {{"cmd", "python3 -m compileall -q . && pytest -q -p no:cacheprovider"}}),
      text_turn({"Done."}),
  });
  provider_for(server);
  auto r = run_korvane_swe(task("w-1", "Fix add."), env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(fs::exists(repo_ / "__pycache__"));
  const std::string patch = printed_patch(r.out);
  EXPECT_NE(patch.find("rename from test_calc.py\nrename to test_add.py\n"), std::string::npos)
      << patch;
  ASSERT_EQ(apply_to_fresh(dir_.path(), patch, kSampleFiles), "") << patch;
  const fs::path fresh = dir_.path() / "fresh";
  EXPECT_FALSE(fs::exists(fresh / "test_calc.py"));
  for (const char* name :
       {"calc.py", "test_add.py", "test_copy.py", "notes.py", "pkg/__init__.py"}) {
    ASSERT_TRUE(fs::exists(fresh / name)) << name;
    EXPECT_EQ(read_file(fresh / name), read_file(repo_ / name)) << name;
  }
  EXPECT_EQ(patch.find(".pyc"), std::string::npos) << patch;

  const auto named = left_out_names(r.err);
  std::vector<std::string> bytecode;
  for (const auto& entry : fs::recursive_directory_iterator(repo_)) {
    const std::string relative = entry.path().lexically_relative(repo_).generic_string();
    if (entry.path().extension() == ".pyc") bytecode.push_back(relative);
  }
  std::sort(bytecode.begin(), bytecode.end());
  ASSERT_FALSE(bytecode.empty());
  auto sorted = named;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, bytecode) << r.err;
}

// A spilled result is the program's own file: staged with everything else, it still stays out
// of the patch.
TEST_F(SweCliWork, SpillFilesStayOutWhenTheModelStagesEverything) {
  test_support::PageServer pages;
  pages.routes().Get("/long", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(20000, 'x'), "text/plain");
  });
  pages.start();
  MockProviderServer server({
      tool_turn("call_fetch", "fetch", {{"url", pages.url("/long")}}),
      tool_turn("call_notes", "write_file", {{"path", "NOTES.md"}, {"content", "Notes\n"}}),
      tool_turn("call_add", "exec_command", {{"cmd", "git add -A"}}),
      text_turn({"Staged."}),
  });
  provider_for(server);
  auto r = run_korvane_swe(task("s-1", "Fetch."), env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string staged = run_ok("git", {"diff", "--cached", "--name-only"}, repo_).out.bytes;
  ASSERT_NE(staged.find(".korvaneos/output/"), std::string::npos) << staged;
  const std::string patch = printed_patch(r.out);
  EXPECT_NE(patch.find("diff --git a/NOTES.md b/NOTES.md\n"), std::string::npos) << patch;
  EXPECT_EQ(patch.find(".korvaneos"), std::string::npos) << patch;
  EXPECT_EQ(left_out_names(r.err), std::vector<std::string>{});
}

// A command's background job and a detached command end with the run, whether it ends with its
// answer or by SIGTERM.
TEST_F(SweCliWork, NoProcessOfTheRunOutlivesIt) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "answer");
    const std::string job = unique_sleep(by_signal ? 3 : 4);
    const std::string detached = unique_sleep(by_signal ? 5 : 6);
    MockResponse last = text_turn({"Done."});
    if (by_signal) {
      last = MockResponse::event_stream({sse_data(chunk(Json{{"content", "Hal"}}))});
      last.hang = true;
    }
    MockProviderServer server({
        tool_turn("call_job", "exec_command",
                  {{"cmd", "nohup sleep " + job + " > /dev/null 2>&1 &"}}),
        tool_turn("call_server", "exec_command",
                  {{"cmd", "sleep " + detached}, {"detach_mode", true}}),
        last,
    });
    provider_for(server);
    auto child = process::Child::spawn(
        korvane_swe_command(task("b-1", "Start."), env(), dir_.path()),
        process::StdioSetup{process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kNull});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    if (by_signal) {
      ASSERT_TRUE(eventually([&] {
        return server.request_count() == 3 && processes_with_argument(job).size() == 1 &&
               processes_with_argument(detached).size() == 1;
      })) << "the commands never started";
      ::kill(child->pid(), SIGTERM);
    }
    const auto status =
        child->wait_exit(std::chrono::steady_clock::now() + std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << "korvane-swe did not end";
    if (by_signal) {
      EXPECT_EQ(status->signal, SIGTERM);
    } else {
      EXPECT_EQ(status->code, 0);
    }
    child->reap();
    fs::remove(db_);
    for (const auto& marker : {job, detached}) {
      EXPECT_TRUE(eventually([&] { return processes_with_argument(marker).empty(); }))
          << "sleep " << marker << " outlived the run";
      for (pid_t pid : processes_with_argument(marker)) ::kill(pid, SIGKILL);
    }
  }
}

// The model's commands do not see the program's own settings: the database path would hand
// them every provider key.
TEST_F(SweCliWork, CommandsSeeNoSettingOfTheProgram) {
  MockProviderServer server({
      tool_turn("call_env", "exec_command", {{"cmd", "env > ../env.txt"}}),
      text_turn({"Looked."}),
  });
  provider_for(server);
  auto r = run_korvane_swe(task("e-1", "Look."), env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string seen = read_file(dir_.path() / "env.txt");
  EXPECT_NE(seen.find("HOME=" + dir_.path().string() + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("KORVANE_"), std::string::npos) << seen;
}

}  // namespace
}  // namespace korvane::benchmark::testing
