#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "app/app_handle.hpp"
#include "modules/agents/tools/change_collector.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/lsp/diagnostics_lookup.hpp"

namespace korvane::agents::tools {

// What write_file and patch_file share: where they work and what they report to.
struct EditContext {
  app::AppHandle app;  // FileReadCache, DbState and the event emitter
  std::string root;
  std::string session_id;
  FileChangeCollectorHandle collector;  // null: the run collects nothing for this tool
  lsp::DiagnosticsLookup diagnostics;   // empty: edits report no diagnostics
};

// The read-before-edit rule for the existing file `resolved` whose metadata is `info`.
tl::expected<void, std::string> check_read_before_edit(const EditContext& context,
                                                       const std::filesystem::path& resolved,
                                                       const struct stat& info);

// The steps after a successful write, none of which fails the edit: the new modification time
// (taken from the written file's descriptor; none when unavailable) goes into the read cache, so
// that further edits need no read, the change is recorded, and the diagnostics are fetched.
lsp::EditDiagnosticsReport finish_edit(const EditContext& context, std::string_view tool,
                                       const std::filesystem::path& resolved,
                                       std::optional<ModifiedTime> written,
                                       std::string_view path_argument, std::string_view before,
                                       std::string_view after, std::stop_token stop);

}  // namespace korvane::agents::tools
