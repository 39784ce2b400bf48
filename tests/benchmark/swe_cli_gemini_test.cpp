// The real korvane-swe binary with a Gemini provider row against the loopback mock provider
// speaking the generate-content protocol.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "mock_generate_content.hpp"
#include "mock_provider.hpp"

namespace korvane::benchmark::testing {
namespace {

using test_support::MockProviderServer;
namespace gc = test_support::generate_content;
using Json = nlohmann::ordered_json;

// Runs the korvane-swe program on a throwaway git repository, with a provider row that points at a
// mock server, and checks what the run leaves behind. The mock's scripted answers drive the agent
// through reading, patching and testing before a closing text, so each tool result has to go back
// in a new request. The checks then cover the work tree's diff, the record on standard output, and
// the requests the mock kept. The sample add subtracts, so its test fails (2 - 3 is -1, not 5)
// until the patch is applied.
const std::vector<std::pair<std::string, std::string>> kSampleFiles = {
    {"calc.py", "def add(a, b):\n    \"\"\"Return the sum of a and b.\"\"\"\n    return a - b\n"},
    {"test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n"},
};

// A request body's "contents".
Json contents_of(const std::string& body) { return Json::parse(body).at("contents"); }

TEST(SweCliGemini, FixesABugOverSeveralToolTurns) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo";
  make_git_repo(repo, kSampleFiles);
  const fs::path db = dir.path() / "korvane.db";

  // The first and last answers are split over two chunks, with STOP and the usage only on the
  // second. The program must join them: the two closing text pieces become the one final_text
  // expected below.
  MockProviderServer server({
      gc::stream({gc::chunk({gc::thought("Read the code first.", "sig-think")}),
                  gc::chunk({gc::call("read_file", {{"path", "calc.py"}}, "sig-read")}, "STOP",
                            gc::usage(100, 10, 120, 10))}),
      gc::stream({gc::chunk({gc::call("patch_file", {{"path", "calc.py"},
                                                     {"old_string", "return a - b"},
                                                     {"new_string", "return a + b"}})},
                            "STOP", gc::usage(200, 20, 220))}),
      gc::stream({gc::chunk({gc::call("exec_command", {{"cmd", "pytest -q"}})}, "STOP",
                            gc::usage(300, 5, 305))}),
      gc::stream({gc::chunk({gc::text("Fixed add: it subtracted. ")}),
                  gc::chunk({gc::text("Tests pass.")}, "STOP", gc::usage(400, 8, 408))}),
  });
  // The server is already running here because the row needs its address. The slash in the key
  // shows whether the key is escaped in the request URL.
  make_database(db, {{"g1", "gemini", "Mock Gemini", "AIza-test/key", server.base_url()}});

  const std::string task =
      Json{{"instance_id", "gem-1"}, {"repo_path", repo.string()}, {"prompt", "Fix add."}}.dump();
  auto r = run_korvane_swe(task,
                           {{"KORVANE_DB_PATH", db.string()},
                            {"KORVANE_BENCH_PROVIDER_TYPE", "gemini"},
                            {"KORVANE_BENCH_MODEL", "gemini-test"},
                            {"KORVANE_BENCH_VERBOSE", "1"},
                            {"HOME", dir.path().string()}},
                           dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // The diff is taken after the run, and git diff leaves out untracked files, so caches that
  // pytest may write don't appear in it.
  const std::string patch = run_ok("git", {"diff", "--binary"}, repo).out.bytes;
  EXPECT_NE(patch.find("-    return a - b\n+    return a + b\n"), std::string::npos) << patch;
  const Json expected = {{"instance_id", "gem-1"},
                         {"patch", patch},
                         {"final_text", "Fixed add: it subtracted. Tests pass."}};
  // Json keeps insertion order, so comparing the dumped text also fixes the order of the keys and
  // the single closing newline.
  EXPECT_EQ(r.out, expected.dump() + "\n");
  // Verbose mode is on for this run. The part of the key before the slash is searched for, which
  // finds both the raw and the escaped form.
  EXPECT_EQ(r.err.find("AIza-test"), std::string::npos) << r.err;

  const auto requests = server.requests();
  // This stops the test on a mismatch, since requests[1] and requests[3] are indexed below.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target,
              "/v1beta/models/gemini-test:streamGenerateContent?alt=sse&key=AIza-test%2Fkey");
    EXPECT_FALSE(request.header("authorization").has_value());
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body.at("generationConfig").at("maxOutputTokens"), 16384) << request.body;
    EXPECT_EQ(body.at("tools").at(0).at("functionDeclarations").at(0).at("name"), "read_file");
    // A missing key already makes at() throw; this line rules out an explicit null.
    EXPECT_FALSE(body.at("systemInstruction").is_null());
  }

  // The second request carries the first answer back: the signed thought, the call with its
  // signature, and the tool's result as a function response.
  const Json second = contents_of(requests[1].body);
  // With fewer than two turns, the unsigned size() - 2 below would wrap around.
  ASSERT_GE(second.size(), 3u) << requests[1].body;
  const Json model_turn = second.at(second.size() - 2);
  EXPECT_EQ(model_turn.at("role"), "model");
  EXPECT_EQ(
      model_turn.at("parts"),
      Json::parse(R"([{"thought":true,"thoughtSignature":"sig-think","text":"Read the code first."},
                            {"thought":false,"thoughtSignature":"sig-read",
                             "functionCall":{"name":"read_file","args":{"path":"calc.py"}}}])"));
  const Json result_turn = second.back();
  EXPECT_EQ(result_turn.at("role"), "user");
  const Json response = result_turn.at("parts").at(0).at("functionResponse");
  EXPECT_EQ(response.at("name"), "read_file");
  // The buggy line is expected here, because this request was sent before the patch call was
  // answered.
  EXPECT_NE(response.dump().find("return a - b"), std::string::npos) << response.dump();
  // The test run's output reached the model in the last request.
  EXPECT_NE(requests[3].body.find("passed"), std::string::npos) << requests[3].body;
}

}  // namespace
}  // namespace korvane::benchmark::testing
