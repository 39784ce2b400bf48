#pragma once
// The diagnostics step of write_file and patch_file (their EditContext::diagnostics) over the
// shared registry.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace korvane::lsp {

class LspRegistry;

// What an edit reports: the edited file's fresh diagnostics as a JSON array of Diagnostic
// records, or why there are none; neither when no language serves the file.
struct EditDiagnosticsReport {
  std::optional<quorl::json::Value> diagnostics;
  std::optional<std::string> unavailable;
};

using DiagnosticsLookup =
    std::function<EditDiagnosticsReport(const std::string& root, const std::filesystem::path& file,
                                        std::string_view text, std::stop_token stop)>;

DiagnosticsLookup diagnostics_lookup(std::shared_ptr<LspRegistry> registry);

}  // namespace korvane::lsp
