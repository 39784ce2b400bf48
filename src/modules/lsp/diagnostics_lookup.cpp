/*
 * Wraps the shared registry in a callable that edits use to fetch diagnostics. The closure holds a
 * share of the registry, keeping it alive as long as the callable.
 */
#include "modules/lsp/diagnostics_lookup.hpp"

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "modules/lsp/lsp_registry.hpp"

namespace korvane::lsp {

DiagnosticsLookup diagnostics_lookup(std::shared_ptr<LspRegistry> registry) {
  return
      [registry = std::move(registry)](const std::string& root, const std::filesystem::path& file,
                                       std::string_view text, std::stop_token stop) {
        EditDiagnosticsReport report;
        auto diagnostics = registry->diagnostics_for(root, file, text, std::move(stop));
        // An empty outer optional leaves both report fields unset; otherwise exactly one is
        // filled.
        if (!diagnostics) return report;
        if (*diagnostics) {
          report.diagnostics = quorl::json::to_value(**diagnostics);
        } else {
          report.unavailable = std::move(diagnostics->error());
        }
        return report;
      };
}

}  // namespace korvane::lsp
