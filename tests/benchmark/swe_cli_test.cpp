// The real korvane-swe binary against the loopback mock provider on real git repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "cli_turns.hpp"
#include "mock_messages.hpp"
#include "mock_provider.hpp"
#include "page_server.hpp"

namespace korvane::benchmark::testing {
namespace {

TEST_F(SweCli, TextOnlyAnswerGivesAnEmptyPatch) {
  MockProviderServer server({text_turn({"Nothing ", "to change."})});
  provider_for(server);
  auto r = run_korvane_swe(task("t-1", "Look around."), env(), dir_.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"instance_id\":\"t-1\",\"patch\":\"\",\"final_text\":\"Nothing to change.\"}\n");

  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer test-key");
  const Json body = Json::parse(request.body);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_NE(request.body.find("Look around."), std::string::npos);
}

TEST_F(SweCli, ReadPatchVerifyAndAnswerGivesThePatch) {
  MockProviderServer server({
      tool_turn("call_read", "read_file", {{"path", "calc.py"}}),
      tool_turn(
          "call_patch", "patch_file",
          {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}}),
      tool_turn("call_test", "exec_command", {{"cmd", "pytest -q"}}),
      text_turn({"Fixed add: it subtracted. ", "Tests pass."}),
  });
  provider_for(server);
  auto r = run_korvane_swe(task("t-2", "Fix add."), env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string patch = run_ok("git", {"diff", "--binary"}, repo_).out.bytes;
  EXPECT_NE(patch.find("-    return a - b\n+    return a + b\n"), std::string::npos) << patch;
  const Json expected = {{"instance_id", "t-2"},
                         {"patch", patch},
                         {"final_text", "Fixed add: it subtracted. Tests pass."}};
  EXPECT_EQ(r.out, expected.dump() + "\n");
  EXPECT_EQ(read_file(repo_ / "calc.py").find("return a + b") != std::string::npos, true);

  // Each tool result went back to the model in the following request.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[1].body.find("call_read"), std::string::npos);
  EXPECT_NE(requests[3].body.find("passed"), std::string::npos) << requests[3].body;
}

TEST_F(SweCli, FetchedPageGoesBackToTheModelAsText) {
  test_support::PageServer pages;
  pages.routes().Get("/guide", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><head><script>var hidden = 'NOT-FOR-MODEL';</script></head><body>"
        "<h1>Guide</h1><p>Call <code>add</code> with two numbers.</p></body></html>",
        "text/html");
  });
  pages.start();
  MockProviderServer server({
      tool_turn("call_fetch", "fetch", {{"url", pages.url("/guide")}}),
      text_turn({"Read the guide."}),
  });
  provider_for(server);
  auto r = run_korvane_swe(task("t-fetch", "Read the guide."), env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"instance_id\":\"t-fetch\",\"patch\":\"\",\"final_text\":\"Read the guide.\"}\n");

  ASSERT_EQ(pages.requests().size(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both web tools and the symbol search were offered; the page came back as the fetch result.
  const Json first = Json::parse(requests[0].body);
  std::vector<std::string> tools;
  for (const auto& tool : first["tools"]) tools.push_back(tool["function"]["name"]);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "web_search"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "fetch"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "search_symbol"), tools.end());
  const Json second = Json::parse(requests[1].body);
  std::string result;
  for (const auto& message : second["messages"]) {
    if (message["role"] != "tool") continue;
    const Json& content = message["content"];
    if (content.is_string()) {
      result = content.get<std::string>();
    } else {
      for (const auto& part : content) result += part["text"].get<std::string>();
    }
  }
  EXPECT_EQ(result, "[fetch " + pages.url("/guide") +
                        " -> 200 OK (html\u2192text)]\n\nGuide\n\nCall add with two numbers.\n");
}

TEST_F(SweCli, UnverifiedCodePatchIsRefusedByTheGate) {
  MockProviderServer server({
      tool_turn("call_read", "read_file", {{"path", "calc.py"}}),
      tool_turn(
          "call_patch", "patch_file",
          {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}}),
      text_turn({"Fixed."}),
  });
  provider_for(server);
  auto r = run_korvane_swe(task("t-3", "Fix add."), env(), dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(after_lsp_lines(r.err),
            "Verification gate: benchmark patch changes code/config files, but no verification "
            "command or successful verify subagent was observed.\n");
}

// The main agent fixes the file and asks a verify child to check it; the child runs the test
// and gives its verdict. PASS lets the patch out; FAIL leaves it unverified.
TEST_F(SweCli, VerifyChildsVerdictDecidesTheGate) {
  for (const std::string verdict : {"PASS", "FAIL"}) {
    SCOPED_TRACE(verdict);
    run_ok("git", {"checkout", "--", "."}, repo_);
    std::filesystem::remove(db_);
    MockProviderServer server({
        tool_turn("call_read", "read_file", {{"path", "calc.py"}}),
        tool_turn(
            "call_patch", "patch_file",
            {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}}),
        tool_turn("call_agent", "agent",
                  {{"dispatches", Json::array({{{"subagent_type", "verify"},
                                                {"task", "Run pytest -q on calc.py's tests."}}})}}),
        // The verify child's two turns.
        tool_turn("child_test", "exec_command", {{"cmd", "pytest -q"}}),
        text_turn({"**Verdict**: " + verdict + "\n", "**Checked**: pytest -q (exit 0)"}),
        text_turn({"Fixed add."}),
    });
    provider_for(server);
    auto r = run_korvane_swe(task("t-v", "Fix add."), env(), dir_.path());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u) << r.err;
    // The child spoke to the provider with its own prompt and tools, the task as its message.
    const Json child = Json::parse(requests[3].body);
    EXPECT_EQ(child["messages"][0]["role"], "system");
    EXPECT_TRUE(child["messages"][0]["content"].dump().starts_with(
        R"([{"type":"text","text":"<role>\nYou are the Verify subagent.)"))
        << child["messages"][0].dump();
    EXPECT_EQ(child["max_tokens"], 16384);
    EXPECT_NE(requests[3].body.find("Run pytest -q on calc.py's tests."), std::string::npos);
    // The main agent got the child's verdict back as the tool's result.
    EXPECT_NE(requests[5].body.find("**Verdict**: " + verdict), std::string::npos);

    if (verdict == "PASS") {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const std::string patch = run_ok("git", {"diff", "--binary"}, repo_).out.bytes;
      EXPECT_NE(patch.find("+    return a + b\n"), std::string::npos);
      const Json expected = {
          {"instance_id", "t-v"}, {"patch", patch}, {"final_text", "Fixed add."}};
      EXPECT_EQ(r.out, expected.dump() + "\n");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(after_lsp_lines(r.err),
                "Verification gate: benchmark patch changes code/config files, but no "
                "verification command or successful verify subagent was observed.\n");
    }
  }
}

TEST_F(SweCli, RateLimitedFirstRequestIsRetried) {
  MockProviderServer server({MockResponse::text(429, "slow down"), text_turn({"Done."})});
  provider_for(server);
  auto r = run_korvane_swe(task("t-4", "Say done."), env(), dir_.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"instance_id\":\"t-4\",\"patch\":\"\",\"final_text\":\"Done.\"}\n");
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(SweCli, ProviderErrorInTheTranscriptFailsTheRun) {
  MockProviderServer server({MockResponse::text(400, "bad request body")});
  provider_for(server);
  auto r = run_korvane_swe(task("t-5", "Hi."), env(), dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(after_lsp_lines(r.err).starts_with("agent turn failed: ")) << r.err;
  EXPECT_NE(r.err.find("400"), std::string::npos) << r.err;
}

TEST_F(SweCli, OutputEscapesNonAsciiAndControlCharactersExactly) {
  // The answer carries a quote, a backslash, controls, DEL, a solidus and non-ASCII text.
  const std::string text = std::string("\"q\" \\ \x01\x1f\x7f/ tab\t nl\n cr\r ff\f bs\b é € 😀");
  MockProviderServer server({
      tool_turn("call_r", "read_file", {{"path", "notes.md"}}),
      tool_turn("call_w", "write_file", {{"path", "notes.md"}, {"content", "Ünïcödé \x02 line\n"}}),
      text_turn({text}),
  });
  provider_for(server);
  write_file(repo_ / "notes.md", "old\n");
  run_ok("git", {"add", "notes.md"}, repo_);
  auto r = run_korvane_swe(task("t-6 \xe2\x9c\x93", "Write notes."), env(), dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // notes.md was staged before the run, so against the run's start commit it is new.
  const std::string patch = run_ok("git", {"diff", "--binary", "HEAD"}, repo_).out.bytes;
  ASSERT_NE(patch.find("+\xc3\x9cn\xc3\xaf"), std::string::npos) << patch;

  auto escape = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20) {
            static const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out;
  };
  EXPECT_EQ(r.out, "{\"instance_id\":\"" + escape("t-6 \xe2\x9c\x93") + "\",\"patch\":\"" +
                       escape(patch) + "\",\"final_text\":\"" + escape(text) + "\"}\n");
}

TEST_F(SweCli, InputAndSetupFailuresGiveTheirMessageAndExit1) {
  MockProviderServer server;  // never reached
  provider_for(server);
  const fs::path missing_dir_db = dir_.path() / "no-such-dir" / "k.db";
  const fs::path fresh_db = dir_.path() / "fresh.db";
  write_file(fresh_db, "");  // an empty file is an empty database
  const fs::path missing_db = dir_.path() / "missing.db";
  const fs::path plain_dir = dir_.path() / "plain";  // beside the repository, in none
  fs::create_directories(plain_dir);
  fs::create_symlink("loop", dir_.path() / "loop");
  struct Case {
    std::string what;
    std::string input;
    std::map<std::string, std::string> env;
    std::string message_start;  // the whole stderr begins with this
  };
  const std::vector<Case> cases = {
      {"empty input", "", env(),
       "invalid SWE agent input: no task came on standard input; give one JSON record "
       "{\"instance_id\", \"repo_path\", \"prompt\"}, as in korvane-swe < task.json\n"},
      {"input of blanks only", " \n\t\n", env(),
       "invalid SWE agent input: no task came on standard input; give one JSON record "
       "{\"instance_id\", \"repo_path\", \"prompt\"}, as in korvane-swe < task.json\n"},
      {"not UTF-8", "{\"instance_id\":\"\xff\"}", env(),
       "read stdin failed: stream did not contain valid UTF-8"},
      {"duplicate key", R"({"instance_id":"a","instance_id":"b","repo_path":"r","prompt":"p"})",
       env(), "invalid SWE agent input: duplicate field `instance_id`"},
      {"missing key", R"({"instance_id":"a","prompt":"p"})", env(),
       "invalid SWE agent input: missing field `repo_path`"},
      {"trailing value", R"(["a","b","c"] ["d"])", env(),
       "invalid SWE agent input: trailing characters at line 1 column 15"},
      {"database in a missing directory",
       task("x", "p"),
       {{"KORVANE_DB_PATH", missing_dir_db.string()}},
       "open DB failed: database file not found: " + missing_dir_db.string() +
           " (KORVANE_DB_PATH names the application database; a new one is made with: sqlite3 " +
           missing_dir_db.string() + " < tests/fixtures/schema.sql)\n"},
      {"no provider of the type",
       task("x", "p"),
       {{"KORVANE_DB_PATH", db_.string()}, {"KORVANE_BENCH_PROVIDER_TYPE", ""}},
       "provider type `` not found in " + db_.string() + "\n"},
      {"database without tables",
       task("x", "p"),
       {{"KORVANE_DB_PATH", fresh_db.string()}},
       "the database " + fresh_db.string() + " has no providers table; create it with: sqlite3 " +
           fresh_db.string() + " < tests/fixtures/schema.sql\n"},
      {"missing repository",
       Json{{"instance_id", "x"}, {"repo_path", (dir_.path() / "gone").string()}, {"prompt", "p"}}
           .dump(),
       env(), "repo_path \"" + (dir_.path() / "gone").string() + "\" does not exist\n"},
      {"missing repository whose name ends in a space",
       Json{{"instance_id", "x"}, {"repo_path", (dir_.path() / "repo ").string()}, {"prompt", "p"}}
           .dump(),
       env(), "repo_path \"" + (dir_.path() / "repo ").string() + "\" does not exist\n"},
      {"repository path in a loop of links",
       Json{{"instance_id", "x"}, {"repo_path", (dir_.path() / "loop").string()}, {"prompt", "p"}}
           .dump(),
       env(),
       "repo_path \"" + (dir_.path() / "loop").string() +
           "\" cannot be used: Too many levels of symbolic links\n"},
      {"repository path is a file",
       Json{{"instance_id", "x"}, {"repo_path", fresh_db.string()}, {"prompt", "p"}}.dump(), env(),
       "repo_path \"" + fresh_db.string() + "\" is not a directory\n"},
      {"folder outside any repository",
       Json{{"instance_id", "x"}, {"repo_path", plain_dir.string()}, {"prompt", "p"}}.dump(), env(),
       "repo_path \"" + plain_dir.string() + "\" is not inside a git work tree\n"},
      {"repository path holding a NUL",
       Json{{"instance_id", "x"},
            {"repo_path", dir_.path().string() + std::string(1, '\0')},
            {"prompt", "p"}}
           .dump(),
       env(),
       "repo_path \"" + dir_.path().string() +
           "\\000\" holds a NUL byte, which no path can carry\n"},
      {"missing database file",
       task("x", "p"),
       {{"KORVANE_DB_PATH", missing_db.string()}},
       "open DB failed: database file not found: " + missing_db.string() +
           " (KORVANE_DB_PATH names the application database; a new one is made with: sqlite3 " +
           missing_db.string() + " < tests/fixtures/schema.sql)\n"},
      {"four strings", R"(["a","b","c","d"])", env(),
       "invalid SWE agent input: invalid length 4, expected struct SweAgentInput with 3 elements "
       "at line 1 column 17\n"},
  };
  for (const auto& c : cases) {
    auto r = run_korvane_swe(c.input, c.env, dir_.path());
    EXPECT_EQ(r.exit_code, 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(r.err.starts_with(c.message_start)) << c.what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(missing_db));  // reported, never created
  EXPECT_EQ(server.request_count(), 0u);
}

// A ChatGPT provider signs every request with its OAuth session, whose store this program never
// configures: each attempt fails before a connection is made, and the run reports it.
TEST_F(SweCli, ChatGptRowWithoutOauthStoreFailsBeforeAnyConnection) {
  MockProviderServer server;
  make_database(db_, {{"p-chatgpt", "chatgpt", "ChatGPT", "", server.base_url() + "/codex"}});
  auto e = env();
  e["KORVANE_BENCH_PROVIDER_TYPE"] = "chatgpt";
  auto r = run_korvane_swe(task("c-1", "Fix add."), e, dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(after_lsp_lines(r.err),
            "agent turn failed: CompletionError: ProviderError: Http client error: ChatGPT OAuth "
            "store is not configured\n");
  EXPECT_EQ(server.connection_count(), 0u);
}

// The repository is checked before the run; one the agent breaks is reported when the patch is
// taken, with the failing git command, its status and its message.
TEST_F(SweCli, GitFailureAfterTheRunIsReportedWithItsStatus) {
  MockProviderServer server({
      tool_turn("call_rm", "exec_command", {{"cmd", "rm -rf .git"}}),
      text_turn({"ok"}),
  });
  provider_for(server);
  auto env_no_discovery = env();
  env_no_discovery["GIT_CEILING_DIRECTORIES"] = dir_.path().string();
  auto r = run_korvane_swe(task("g", "p"), env_no_discovery, dir_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      after_lsp_lines(r.err).starts_with("git rev-parse failed with status exit status: 128\n"))
      << r.err;
  EXPECT_NE(r.err.find("not a git repository"), std::string::npos) << r.err;
}

TEST_F(SweCli, VerboseLinesTraceTheStages) {
  MockProviderServer server({text_turn({"ok"})});
  provider_for(server);
  auto e = env();
  e["KORVANE_BENCH_VERBOSE"] = "1";
  auto r = run_korvane_swe(task("v-1", "p"), e, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> expected = {
      "[korvane-swe] provider_type=moonshotai model=test-model db=" + db_.string() + "\n",
      "[korvane-swe] instance=v-1 repo_path=" + repo_.string() +
          " provider=Mock Moonshot (moonshotai)\n",
      "[korvane-swe] starting native start_agent()\n",
      "[korvane-swe] start_agent() finished\n",
      "[korvane-swe] patch_chars=0 final_text_chars=2\n",
  };
  std::size_t at = 0;
  for (const auto& line : expected) {
    const auto found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << r.err;
    at = found + line.size();
  }
}

// A newcomer's row typed "Anthropic" speaks chat completions, and the verbose lines say so before
// the first request; each retry of a failed request is a line with its wait.
TEST_F(SweCli, VerboseLinesNameTheWireAndEachRetry) {
  MockProviderServer server({MockResponse::text(503, "service unavailable"), text_turn({"Done."})});
  make_database(db_, {{"p1", "Anthropic", "Mock", "test-key", server.base_url() + "/v1"}});
  auto e = env();
  e["KORVANE_BENCH_PROVIDER_TYPE"] = "Anthropic";
  e["KORVANE_BENCH_VERBOSE"] = "1";
  auto r = run_korvane_swe(task("w-1", "Say done."), e, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string wire =
      "[korvane-swe] wire=chat-completions url=" + server.base_url() + "/v1/chat/completions\n";
  const auto at = r.err.find(wire);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(wire, at + 1), std::string::npos) << r.err;
  const auto retry = r.err.find("[korvane-swe] retry 1/4 in 1000 ms: ");
  ASSERT_NE(retry, std::string::npos) << r.err;
  EXPECT_GT(retry, at);
  EXPECT_NE(r.err.find("503", retry), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[korvane-swe] retry 2/"), std::string::npos) << r.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
}

// An answer cut mid-line: the verbose retry line that follows starts a line of its own.
TEST_F(SweCli, AVerboseRetryLineStartsOnItsOwnLine) {
  MockProviderServer server({MockResponse::event_stream(
                                 {R"({"choices":[{"index":0,"delta":{"content":"Half a sen"}}]})"}),
                             text_turn({"Done."})});
  provider_for(server);
  auto e = env();
  e["KORVANE_BENCH_VERBOSE"] = "1";
  auto r = run_korvane_swe(task("w-2", "Say done."), e, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto retry = r.err.find("[korvane-swe] retry 1/");
  ASSERT_NE(retry, std::string::npos) << r.err;
  ASSERT_GT(retry, 0u);
  EXPECT_EQ(r.err[retry - 1], '\n') << r.err;
}

// An Anthropic-kind provider row: the run speaks the Messages protocol over several tool turns,
// sends every tool result back under the id of the call it answers, and never shows the key.
TEST_F(SweCli, AnthropicProviderFixesTheBugOverSeveralToolTurns) {
  namespace m = test_support::messages;
  const std::string key = "sk-ant-e2e-secret";
  MockProviderServer server({
      m::Turn{.thinking = "Read the code first.",
              .text = "Reading calc.py.",
              .tool_uses = {{"toolu_read", "read_file", {{"path", "calc.py"}}}}}
          .response(),
      m::Turn{.tool_uses = {{"toolu_patch",
                             "patch_file",
                             {{"path", "calc.py"},
                              {"old_string", "return a - b"},
                              {"new_string", "return a + b"}}}}}
          .response(),
      m::Turn{.tool_uses = {{"toolu_test", "exec_command", {{"cmd", "pytest -q"}}}}}.response(),
      m::Turn{.text = "Fixed add: it subtracted. Tests pass."}.response(),
  });
  make_database(db_, {{"p1", "anthropic", "Mock Anthropic", key, server.base_url() + "/v1/"}});
  auto e = env();
  e["KORVANE_BENCH_PROVIDER_TYPE"] = "anthropic";
  e["KORVANE_BENCH_MODEL"] = "claude-sonnet-4-5";
  e["KORVANE_BENCH_VERBOSE"] = "1";
  auto r = run_korvane_swe(task("a-1", "Fix add."), e, dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string patch = run_ok("git", {"diff", "--binary"}, repo_).out.bytes;
  EXPECT_NE(patch.find("-    return a - b\n+    return a + b\n"), std::string::npos) << patch;
  const Json expected = {{"instance_id", "a-1"},
                         {"patch", patch},
                         {"final_text", "Reading calc.py.Fixed add: it subtracted. Tests pass."}};
  EXPECT_EQ(r.out, expected.dump() + "\n");
  EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), key);
    EXPECT_FALSE(request.header("authorization").has_value());
  }
  // Each answer goes back as a tool_result right after the assistant turn whose tool_use it
  // answers; the thinking block returns first, with its signature.
  const std::vector<std::string> call_ids = {"toolu_read", "toolu_patch", "toolu_test"};
  for (std::size_t turn = 1; turn < requests.size(); ++turn) {
    const Json body = Json::parse(requests[turn].body);
    EXPECT_EQ(body["model"], "claude-sonnet-4-5");
    const Json& messages = body["messages"];
    ASSERT_GE(messages.size(), 2u);
    const Json& call = messages[messages.size() - 2];
    const Json& answer = messages[messages.size() - 1];
    EXPECT_EQ(call["role"], "assistant");
    EXPECT_EQ(call["content"].back()["type"], "tool_use");
    EXPECT_EQ(call["content"].back()["id"], call_ids[turn - 1]);
    EXPECT_EQ(answer["role"], "user");
    EXPECT_EQ(answer["content"][0]["type"], "tool_result");
    EXPECT_EQ(answer["content"][0]["tool_use_id"], call_ids[turn - 1]);
  }
  const Json first_turn = Json::parse(requests[1].body)["messages"][1]["content"];
  EXPECT_EQ(
      first_turn[0],
      (Json{{"type", "thinking"}, {"thinking", "Read the code first."}, {"signature", "sig"}}));
  EXPECT_EQ(first_turn[1], (Json{{"type", "text"}, {"text", "Reading calc.py."}}));
  const Json last = Json::parse(requests[3].body)["messages"].back()["content"][0];
  EXPECT_NE(last.dump().find("passed"), std::string::npos) << last.dump();
}

}  // namespace
}  // namespace korvane::benchmark::testing
