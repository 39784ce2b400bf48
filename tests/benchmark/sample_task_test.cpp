// The bundled sample task end to end, as scripts/run.sh runs it: the sample repository from its
// recipe, the mock-provider command replaying the sample script, and the real korvane-swe.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cli_fixture.hpp"

namespace korvane::benchmark::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(SampleTask, RunsEndToEndAndGivesTheFixAsAPatchThatApplies) {
  TempDir dir;
  const fs::path sample = fs::path(KORVANE_SOURCE_DIR) / "examples" / "sample";
  const fs::path repo = dir.path() / "repo";
  run_ok("bash", {(sample / "make-repo.sh").string(), repo.string()}, dir.path());

  const fs::path record = dir.path() / "requests.json";
  const std::string mock = std::string(KORVANE_BIN_DIR) + "/mock-provider '" +
                           (sample / "mock-script.json").string() + "' --record '" +
                           record.string() + "' --exit-when-done";
  FILE* server = ::popen(mock.c_str(), "r");
  ASSERT_NE(server, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, server), nullptr);
  char base_url[200] = {};
  int port = 0;
  ASSERT_EQ(std::sscanf(line, "%d %199s", &port, base_url), 2) << line;

  const fs::path db = dir.path() / "korvane.db";
  make_database(
      db, {{"sample-provider", "moonshotai", "Sample mock provider", "sample-key", base_url}});
  std::string prompt = read_file(sample / "prompt.txt");
  while (!prompt.empty() && prompt.back() == '\n') prompt.pop_back();
  const Json task = {{"instance_id", "sample-1"}, {"repo_path", repo.string()}, {"prompt", prompt}};
  auto r = run_korvane_swe(task.dump(),
                           {{"KORVANE_DB_PATH", db.string()},
                            {"KORVANE_BENCH_PROVIDER_TYPE", "moonshotai"},
                            {"KORVANE_BENCH_MODEL", "sample-model"},
                            {"HOME", dir.path().string()}},
                           dir.path());
  // The mock ends once its script is used up, so every scripted answer was asked for.
  EXPECT_EQ(::pclose(server), 0);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  const Json result = Json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"instance_id", "patch", "final_text"}));
  EXPECT_EQ(result["instance_id"], "sample-1");
  EXPECT_EQ(result["final_text"],
            "Fixed `add` in calc.py: it subtracted instead of adding. The test passes now.");
  const std::string patch = result["patch"];
  EXPECT_TRUE(patch.starts_with("diff --git a/calc.py b/calc.py\n")) << patch;
  EXPECT_NE(patch.find("-    return a - b\n+    return a + b\n"), std::string::npos) << patch;

  // The patch turns a fresh copy of the sample into the fixed one.
  const fs::path fresh = dir.path() / "fresh";
  run_ok("bash", {(sample / "make-repo.sh").string(), fresh.string()}, dir.path());
  write_file(dir.path() / "result.patch", patch);
  run_ok("git", {"apply", (dir.path() / "result.patch").string()}, fresh);
  EXPECT_EQ(read_file(fresh / "calc.py"), read_file(repo / "calc.py"));

  std::stringstream recorded;
  recorded << std::ifstream(record).rdbuf();
  const Json requests = Json::parse(recorded.str());
  ASSERT_EQ(requests.size(), 4u);
  // The last request carries the test run's result back to the model.
  EXPECT_NE(requests[3]["body"].get<std::string>().find("passed"), std::string::npos);
}

}  // namespace
}  // namespace korvane::benchmark::testing
