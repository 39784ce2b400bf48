#pragma once
// Edits made the way the agent makes them: read_file, then write_file or patch_file, with the
// diagnostics step over a registry. Results are the tools' JSON records, as the model reads them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "db/db_state.hpp"
#include "json/write.hpp"
#include "modules/agents/tools/change_collector.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/agents/tools/patch_file.hpp"
#include "modules/agents/tools/read_file.hpp"
#include "modules/agents/tools/write_file.hpp"
#include "modules/lsp/diagnostics_lookup.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "test_database.hpp"

namespace korvane::lsp::lsp_testing {

class ToolEdits {
 public:
  ToolEdits(std::filesystem::path root, std::shared_ptr<LspRegistry> registry)
      : root_(std::move(root)), registry_(std::move(registry)) {
    app_.handle().manage(agents::tools::FileReadCache{});
    app_.handle().emplace<db::DbState>(database_.connect());
  }

  void read(const std::string& path) {
    agents::tools::ReadFile reader(app_.handle(), root_.string(), "s");
    auto out = reader.call(agents::tools::ReadFileArgs{path, std::nullopt, 100000});
    ASSERT_TRUE(out) << out.error().to_string();
  }

  // Writes the whole file (read first when it exists, as the read-before-edit rule wants), its
  // folder made first when missing.
  quorl::json::Value write(const std::string& path, const std::string& text) {
    if (std::filesystem::exists(root_ / path)) read(path);
    std::filesystem::create_directories((root_ / path).parent_path());
    auto out =
        agents::tools::WriteFile(context()).call(agents::tools::WriteFileArgs{path, text, false});
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? quorl::json::to_value(*out) : quorl::json::Value();
  }

  quorl::json::Value patch(const std::string& path, const std::string& from,
                           const std::string& to) {
    auto out = agents::tools::PatchFile(context()).call(
        agents::tools::PatchFileArgs{path, from, to, false});
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? quorl::json::to_value(*out) : quorl::json::Value();
  }

  agents::tools::EditContext context() const {
    return agents::tools::EditContext{app_.handle(), root_.string(), "s", collector_,
                                      diagnostics_lookup(registry_)};
  }

 private:
  std::filesystem::path root_;
  std::shared_ptr<LspRegistry> registry_;
  korvane::testing::TestDatabase database_;
  app::App app_;
  agents::tools::FileChangeCollectorHandle collector_ =
      std::make_shared<agents::tools::SharedFileChangeCollector>();
};

// The messages of an edit result's diagnostics ("line:message"), or none when it carries none.
inline std::optional<std::vector<std::string>> diagnostic_messages(const quorl::json::Value& out) {
  if (!out.is_object() || !out.contains("diagnostics")) return std::nullopt;
  std::vector<std::string> messages;
  for (const auto& d : out["diagnostics"]) {
    messages.push_back(std::to_string(d.value("line", 0)) + ":" + d.value("message", ""));
  }
  return messages;
}

}  // namespace korvane::lsp::lsp_testing
