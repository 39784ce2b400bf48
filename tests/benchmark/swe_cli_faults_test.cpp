// The real korvane-swe binary where a benchmark driver, a hostile provider or a proxy would push
// it: work staged, committed or created; bytes that are not text; odd file names; errors inside
// the stream; silent servers; a tunnelling proxy; termination signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "cli_turns.hpp"
#include "connect_proxy.hpp"
#include "mock_provider.hpp"
#include "process/child.hpp"
#include "process_probe.hpp"

namespace korvane::benchmark::testing {
namespace {

using test_support::ConnectProxy;

const std::string kRefusal =
    "Verification gate: benchmark patch changes code/config files, but no verification command "
    "or successful verify subagent was observed.\n";

// `git status --porcelain` without the caches that running the tests leaves behind.
std::string status_of(const fs::path& repo) {
  const std::string all =
      run_ok("git", {"status", "--porcelain", "--untracked-files=all"}, repo).out.bytes;
  std::string kept;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\n', at);
    const std::string line = all.substr(at, end - at + 1);
    if (line.find("__pycache__") == std::string::npos &&
        line.find(".pytest_cache") == std::string::npos) {
      kept += line;
    }
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return kept;
}

class SweCliFaults : public SweCli {};

// The patch holds the run's work however the model left it: staged, committed, or in a module it
// created with write_file and imported. A command's scratch output that is not text stays out,
// and the repository's own index is left as the model left it.
TEST_F(SweCliFaults, PatchKeepsStagedCommittedAndCreatedWork) {
  const std::string fixed_calc =
      "from helpers import plus\n\n\ndef add(a, b):\n    \"\"\"Return the sum of a and b.\"\"\"\n"
      "    return plus(a, b)\n";
  struct Case {
    std::string name;
    std::vector<MockResponse> turns;
    std::string status_after;  // `git status --porcelain` of the repository after the run
  };
  auto fix = [] {
    return tool_turn(
        "call_patch", "patch_file",
        {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}});
  };
  const std::vector<Case> cases = {
      {"staged",
       {tool_turn("call_read", "read_file", {{"path", "calc.py"}}), fix(),
        tool_turn("call_add", "exec_command", {{"cmd", "git add -A"}}),
        tool_turn("call_test", "exec_command", {{"cmd", "pytest -q"}}), text_turn({"Staged."})},
       "M  calc.py\n"},
      {"committed",
       {tool_turn("call_read", "read_file", {{"path", "calc.py"}}), fix(),
        tool_turn("call_commit", "exec_command",
                  {{"cmd", "git -c user.name=M -c user.email=m@example.invalid commit -qam fix"}}),
        tool_turn("call_test", "exec_command", {{"cmd", "pytest -q"}}), text_turn({"Committed."})},
       ""},
      // The first tool may change the repository: the run's start is read before it runs.
      {"committed by the first tool",
       {tool_turn("call_commit", "exec_command",
                  {{"cmd",
                    "sed -i 's/return a - b/return a + b/' calc.py && "
                    "git -c user.name=M -c user.email=m@example.invalid commit -qam fix"}}),
        tool_turn("call_test", "exec_command", {{"cmd", "pytest -q"}}), text_turn({"Committed."})},
       ""},
      {"created by the first tool",
       {tool_turn("call_write", "write_file",
                  {{"path", "helpers.py"}, {"content", "def plus(a, b):\n    return a + b\n"}}),
        tool_turn("call_read", "read_file", {{"path", "calc.py"}}),
        tool_turn("call_patch", "patch_file",
                  {{"path", "calc.py"},
                   {"old_string", kSampleFiles[0].second},
                   {"new_string", fixed_calc}}),
        tool_turn("call_test", "exec_command", {{"cmd", "pytest -q -p no:cacheprovider"}}),
        text_turn({"Added helpers."})},
       " M calc.py\n?? helpers.py\n"},
      {"created module",
       {tool_turn("call_read", "read_file", {{"path", "calc.py"}}),
        tool_turn("call_write", "write_file",
                  {{"path", "helpers.py"}, {"content", "def plus(a, b):\n    return a + b\n"}}),
        tool_turn("call_patch", "patch_file",
                  {{"path", "calc.py"},
                   {"old_string", kSampleFiles[0].second},
                   {"new_string", fixed_calc}}),
        tool_turn("call_scratch", "exec_command", {{"cmd", "printf 'scratch\\0' > scratch.bin"}}),
        tool_turn("call_test", "exec_command", {{"cmd", "pytest -q -p no:cacheprovider"}}),
        text_turn({"Added helpers."})},
       " M calc.py\n?? helpers.py\n?? scratch.bin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_);
    make_git_repo(repo_, kSampleFiles);
    MockProviderServer server(c.turns);
    provider_for(server);
    auto r = run_korvane_swe(task("p-1", "Fix add."), env(), dir_.path());
    fs::remove(db_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string patch = printed_patch(r.out);
    EXPECT_NE(patch.find("-    return a - b\n+"), std::string::npos) << patch;
    EXPECT_EQ(patch.find("scratch.bin"), std::string::npos) << patch;
    EXPECT_EQ(status_of(repo_), c.status_after);

    EXPECT_EQ(apply_to_fresh(dir_.path(), patch, kSampleFiles), "") << patch;
    for (const char* name : {"calc.py", "helpers.py"}) {
      EXPECT_EQ(fs::exists(dir_.path() / "fresh" / name), fs::exists(repo_ / name)) << name;
      if (fs::exists(repo_ / name)) {
        EXPECT_EQ(read_file(dir_.path() / "fresh" / name), read_file(repo_ / name)) << name;
      }
    }
  }
}

// A directory that only looks like a work tree's top (a `.git` that git does not take for a
// repository) is found out once the first answer comes in: the run ends with the message of a
// directory outside any work tree, and no tool runs.
TEST_F(SweCliFaults, LookalikeWorkTreeEndsTheRunBeforeAnyTool) {
  struct Case {
    std::string name;
    std::vector<MockResponse> turns;
  };
  const std::vector<Case> cases = {
      {"a tool call first",
       {tool_turn("call_touch", "exec_command", {{"cmd", "touch ran.txt"}}), text_turn({"Done."})}},
      {"a text answer", {text_turn({"Nothing to change."})}},
  };
  const fs::path lookalike = dir_.path() / "lookalike";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lookalike);
    fs::create_directories(lookalike / ".git");
    write_file(lookalike / ".git" / "HEAD", "ref: refs/heads/main\n");
    MockProviderServer server(c.turns);
    provider_for(server);
    auto environment = env();
    environment["GIT_CEILING_DIRECTORIES"] = dir_.path().string();
    auto r = run_korvane_swe(
        Json{{"instance_id", "x"}, {"repo_path", lookalike.string()}, {"prompt", "p"}}.dump(),
        environment, dir_.path());
    fs::remove(db_);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(after_lsp_lines(r.err),
              "repo_path \"" + lookalike.string() + "\" is not inside a git work tree\n");
    EXPECT_FALSE(fs::exists(lookalike / "ran.txt"));
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// A file a command rewrote in Latin-1 goes out as a binary patch, so the patch applies byte for
// byte; text files beside it stay text.
TEST_F(SweCliFaults, NonUtf8ChangesApplyByteForByte) {
  auto files = kSampleFiles;
  files.push_back({"notes.txt", "caf\xe9\n"});
  files.push_back({"guide.md", "Guide\n"});
  fs::remove_all(repo_);
  make_git_repo(repo_, files);
  MockProviderServer server({
      tool_turn("call_edit", "exec_command",
                {{"cmd", "printf 'caf\\351 au lait\\n' > notes.txt && echo more >> guide.md"}}),
      text_turn({"Edited."}),
  });
  provider_for(server);
  auto r = run_korvane_swe(task("u-1", "Edit notes."), env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(read_file(repo_ / "notes.txt"), "caf\xe9 au lait\n");
  const std::string patch = printed_patch(r.out);
  EXPECT_NE(patch.find("diff --git a/notes.txt b/notes.txt\n"), std::string::npos) << patch;
  EXPECT_NE(patch.find("GIT binary patch"), std::string::npos) << patch;
  EXPECT_NE(patch.find("+more\n"), std::string::npos) << patch;
  EXPECT_EQ(patch.find("\xef\xbf\xbd"), std::string::npos) << patch;

  ASSERT_EQ(apply_to_fresh(dir_.path(), patch, files), "") << patch;
  EXPECT_EQ(read_file(dir_.path() / "fresh" / "notes.txt"), "caf\xe9 au lait\n");
  EXPECT_EQ(read_file(dir_.path() / "fresh" / "guide.md"), "Guide\nmore\n");
}

// The gate reads the changed paths from git, so names with blanks or names git quotes in its
// headers are judged by their real extension.
TEST_F(SweCliFaults, GateJudgesTheNamesGitReports) {
  for (const std::string name : {"my file.py", "\xc3\xa4.py", "tab\tname.rs"}) {
    SCOPED_TRACE(name);
    auto files = kSampleFiles;
    files.push_back({name, "x = 1\n"});
    fs::remove_all(repo_);
    make_git_repo(repo_, files);
    MockProviderServer server({
        tool_turn("call_edit", "exec_command", {{"cmd", "echo 'x = 2' > \"" + name + "\""}}),
        text_turn({"Changed."}),
    });
    provider_for(server);
    auto r = run_korvane_swe(task("g-1", "Change it."), env(), dir_.path());
    fs::remove(db_);
    ASSERT_EQ(read_file(repo_ / name), "x = 2\n");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(after_lsp_lines(r.err), kRefusal);
  }
}

// An error object in the middle of the stream is no answer: the partial answer is never passed
// off as one. Asked again, the answer that comes whole is the run's; when every attempt fails,
// the run fails with the provider's message.
TEST_F(SweCliFaults, AnErrorObjectInTheStreamIsNoAnswer) {
  const MockResponse crashed = MockResponse::event_stream({
      sse_data(chunk(Json{{"content", "Half an ans"}})),
      "data: {\"error\":{\"message\":\"The model crashed\",\"type\":\"server_error\"}}\n\n",
      sse_data(chunk(Json{{"content", "wer."}})),
  });
  {
    MockProviderServer server({crashed, text_turn({"Whole."})});
    provider_for(server);
    auto r = run_korvane_swe(task("e-1", "Answer."), env(), dir_.path());
    fs::remove(db_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"instance_id\":\"e-1\",\"patch\":\"\",\"final_text\":\"Whole.\"}\n");
    EXPECT_EQ(server.request_count(), 2u);
  }
  MockProviderServer server(std::vector<MockResponse>(5, crashed));
  provider_for(server);
  auto r = run_korvane_swe(task("e-2", "Answer."), env(), dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string err = after_lsp_lines(r.err);
  EXPECT_TRUE(err.starts_with("agent turn failed: ")) << err;
  EXPECT_NE(err.find("The model crashed"), std::string::npos) << err;
  EXPECT_EQ(server.request_count(), 5u);
}

// Tool-call arguments nested far deeper than any reader allows are unreadable arguments: the tool
// reports it to the model and the run goes on.
TEST_F(SweCliFaults, DeeplyNestedToolArgumentsAreRefusedNotFatal) {
  const std::string deep = "{\"path\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
  MockProviderServer server({tool_turn_text("call_deep", "read_file", deep), text_turn({"ok"})});
  provider_for(server);
  auto r = run_korvane_swe(task("d-1", "Read."), env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0) << after_lsp_lines(r.err);
  EXPECT_EQ(r.out, "{\"instance_id\":\"d-1\",\"patch\":\"\",\"final_text\":\"ok\"}\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("recursion limit exceeded"), std::string::npos)
      << requests[1].body.substr(0, 2000);
}

// Behind a tunnelling proxy the proxy's "200 Connection established" is not the provider's
// answer. The tunnel leads to a server that hangs up on TLS, so the handshake behind it fails;
// the run must report that transport failure, never a content-type complaint about the proxy's
// reply.
TEST_F(SweCliFaults, HttpsProxyTunnelIsNotTakenForTheAnswer) {
  ConnectProxy proxy;
  const std::string target = "127.0.0.1:" + std::to_string(proxy.port());
  make_database(db_, {{"p1", "moonshotai", "Mock Moonshot", "test-key", "https://" + target}});
  auto e = env();
  e["HTTPS_PROXY"] = proxy.url();
  auto r = run_korvane_swe(task("x-1", "Hi."), e, dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string err = after_lsp_lines(r.err);
  EXPECT_TRUE(err.starts_with("agent turn failed: ")) << err;
  EXPECT_NE(err.find("Http client error: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Invalid content type"), std::string::npos) << err;
  const auto tunnels = proxy.tunnels();
  ASSERT_FALSE(tunnels.empty());
  for (const auto& t : tunnels) EXPECT_EQ(t, target);
}

// A provider that holds the connection and sends nothing fails the request after the idle limit
// (scaled down here): before the head, and in the middle of an answer none of whose calls ran,
// it is retried like any transport failure.
TEST_F(SweCliFaults, ASilentProviderTimesOut) {
  auto e = env();
  e["KORVANE_HTTP_IDLE_TIMEOUT_MS"] = "1500";
  {
    MockResponse silent;
    silent.delay_before_headers = std::chrono::hours(1);
    MockProviderServer server({silent, text_turn({"Done."})});
    provider_for(server);
    auto r = run_korvane_swe(task("s-1", "Hi."), e, dir_.path());
    fs::remove(db_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"instance_id\":\"s-1\",\"patch\":\"\",\"final_text\":\"Done.\"}\n");
    EXPECT_EQ(server.request_count(), 2u);
  }
  {
    MockResponse stalls = MockResponse::event_stream({sse_data(chunk(Json{{"content", "Hal"}}))});
    stalls.hang = true;
    MockProviderServer server({stalls, text_turn({"Done."})});
    provider_for(server);
    auto r = run_korvane_swe(task("s-2", "Hi."), e, dir_.path());
    fs::remove(db_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"instance_id\":\"s-2\",\"patch\":\"\",\"final_text\":\"Done.\"}\n");
    EXPECT_EQ(server.request_count(), 2u);
  }
}

// A provider that echoes the key in its error body does not get it printed.
TEST_F(SweCliFaults, TheProviderKeyNeverReachesStandardError) {
  MockProviderServer server(
      {MockResponse::text(401, "bad key: Bearer test-key (test-key rejected)")});
  provider_for(server);
  auto r = run_korvane_swe(task("k-1", "Hi."), env(), dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("test-key"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bad key: Bearer [redacted] ([redacted] rejected)"), std::string::npos)
      << r.err;
}

// On SIGTERM, SIGINT or SIGHUP the run stops, the command it was running is ended with its whole
// group, nothing reaches standard output, and the program ends by the same signal.
TEST_F(SweCliFaults, TerminationSignalsEndTheRunAndItsCommands) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    const fs::path pid_file = repo_ / "sleep.pid";
    fs::remove(pid_file);
    MockProviderServer server({
        tool_turn(
            "call_sleep", "exec_command",
            {{"cmd", "echo $$ > sleep.pid.tmp && mv sleep.pid.tmp sleep.pid && exec sleep 1000"},
             {"ttl", 900}}),
        text_turn({"never"}),
    });
    provider_for(server);
    auto child = process::Child::spawn(
        korvane_swe_command(task("sig", "Sleep."), env(), dir_.path()),
        process::StdioSetup{process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kNull});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    ASSERT_TRUE(korvane::test::eventually([&] { return fs::exists(pid_file); }))
        << "the command never started";
    const pid_t sleeper = std::stoi(read_file(pid_file));
    ASSERT_TRUE(korvane::test::process_alive(sleeper));

    ::kill(child->pid(), sig);
    const auto status =
        child->wait_exit(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE(korvane::test::eventually([&] { return !korvane::test::process_alive(sleeper); }))
        << "the command outlived the run";
    if (korvane::test::process_alive(sleeper)) ::kill(-sleeper, SIGKILL);
    ASSERT_TRUE(status.has_value()) << "korvane-swe did not end";
    EXPECT_EQ(status->signal, sig);
    EXPECT_EQ(status->code, std::nullopt);
    char buf[256];
    auto n = child->read_stdout(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u) << std::string(buf, *n);
    child->reap();
    fs::remove(db_);
  }
}

}  // namespace
}  // namespace korvane::benchmark::testing
