#pragma once
// The diagnostics step of write_file and patch_file (their EditContext::diagnostics) over the
// shared registry: the edited file's fresh diagnostics as a JSON array of Diagnostic records, or
// none when they cannot be had.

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

using DiagnosticsLookup = std::function<std::optional<quorl::json::Value>(
    const std::string& root, const std::filesystem::path& file, std::string_view text,
    std::stop_token stop)>;

DiagnosticsLookup diagnostics_lookup(std::shared_ptr<LspRegistry> registry);

}  // namespace korvane::lsp
