// write_file and patch_file returning the edited file's fresh diagnostics from the registry.

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "db/db_state.hpp"
#include "json/dump.hpp"
#include "json/write.hpp"
#include "installed_servers.hpp"
#include "lsp_test_support.hpp"
#include "modules/agents/tools/change_collector.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/agents/tools/patch_file.hpp"
#include "modules/agents/tools/read_file.hpp"
#include "modules/agents/tools/write_file.hpp"
#include "modules/lsp/diagnostics_lookup.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "test_database.hpp"
#include "test_paths.hpp"

namespace korvane::lsp {
namespace {

namespace fs = std::filesystem;
namespace tools = agents::tools;
using lsp_testing::LineRecorder;
using lsp_testing::TempDir;

class EditDiagnostics : public ::testing::Test {
 protected:
  EditDiagnostics() {
    app_.handle().manage(tools::FileReadCache{});
    app_.handle().manage(std::make_shared<db::DbState>(database_.connect()));
  }

  void make_registry(ServerSearch search, SessionWaits waits = {}) {
    registry_ = std::make_shared<LspRegistry>(search, lines_.sink(), walk::GitEnvironment{}, waits);
  }
  tools::EditContext context() const {
    return tools::EditContext{app_.handle(), project_.path().string(), "s", collector_,
                              diagnostics_lookup(registry_)};
  }
  void read(const std::string& path) {
    tools::ReadFile reader(app_.handle(), project_.path().string(), "s");
    auto out = reader.call(tools::ReadFileArgs{path, std::nullopt, 100000});
    ASSERT_TRUE(out) << out.error().to_string();
  }
  quorl::json::Value patch(const std::string& path, const std::string& from,
                           const std::string& to) {
    auto out = tools::PatchFile(context()).call(tools::PatchFileArgs{path, from, to, false});
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? quorl::json::to_value(*out) : quorl::json::Value();
  }

  TempDir project_;
  korvane::testing::TestDatabase database_;
  app::App app_;
  tools::FileChangeCollectorHandle collector_ =
      std::make_shared<tools::SharedFileChangeCollector>();
  LineRecorder lines_;
  std::shared_ptr<LspRegistry> registry_;
};

TEST_F(EditDiagnostics, PythonPatchGetsPyrightsErrorAndMarkdownGetsNone) {
  ServerSearch search = ServerSearch::from_environment();
  search.path = KORVANE_SOURCE_DIR "/.deps/npm/node_modules/.bin:" + search.path;
  if (!find_server_executable("pyright-langserver", search)) {
    GTEST_SKIP() << "pyright-langserver is not installed here (scripts/setup.sh installs it)";
  }
  make_registry(search, lsp_testing::patient_waits());
  const size_t start_up = lines_.lines().size();
  const std::string code = "def greet(name):\n    return 'hello ' + name\n";
  project_.write("pyproject.toml", "[project]\nname = \"demo\"\n");
  project_.write("app/greet.py", code);
  project_.write("docs/greet.md", code);

  read("docs/greet.md");
  const auto markdown = patch("docs/greet.md", "'hello ' + name", "greeting + name");
  EXPECT_EQ(quorl::json::dump(markdown), R"({"path":"docs/greet.md","replacements":1})");
  EXPECT_EQ(lines_.lines().size(), start_up);  // no session, no server

  read("app/greet.py");
  const auto python = patch("app/greet.py", "'hello ' + name", "greeting + name");
  ASSERT_TRUE(python.contains("diagnostics")) << quorl::json::dump(python) << "\n"
                                              << ::testing::PrintToString(lines_.lines());
  bool found = false;
  for (const auto& d : python["diagnostics"]) {
    found = found || (d["severity"] == "error" && d["line"] == 2 &&
                      d["message"].get<std::string>().find("greeting") != std::string::npos);
  }
  EXPECT_TRUE(found) << quorl::json::dump(python);
}

TEST_F(EditDiagnostics, WriteFileCarriesTheRustRowsDiagnostics) {
  lsp_testing::write_fake_server(project_, "rust-analyzer");
  make_registry({(project_.path() / "bin").string(), project_.path()});
  fs::create_directories(project_.path() / "src");
  auto out = tools::WriteFile(context()).call(
      tools::WriteFileArgs{"src/main.rs", "fn main() {\n  BAD\n}\n", false});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(
      quorl::json::dump(quorl::json::to_value(*out)),
      R"({"path":"src/main.rs","bytes_written":20,"mode":"overwrite","created":true,)"
      R"("diagnostics":[{"line":2,"column":3,"severity":"error","code":"E1","message":"bad line","source":"fake"}]})");
}

}  // namespace
}  // namespace korvane::lsp
