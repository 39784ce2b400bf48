/*
 * Wraps a file write with what happens around it: a check beforehand that the read cache allows
 * the edit, and bookkeeping afterwards. `finish_edit` hands the written file's time to the same
 * cache for the next check, then records the change and asks for diagnostics.
 */
#include "modules/agents/tools/edit_context.hpp"

#include "files/file_io.hpp"
#include "modules/agents/tools/diff.hpp"
#include "modules/agents/tools/file_read_cache.hpp"

namespace korvane::agents::tools {

tl::expected<void, std::string> check_read_before_edit(const EditContext& context,
                                                       const std::filesystem::path& resolved,
                                                       const struct stat& info) {
  return context.app.state<FileReadCache>().check_edit_allowed(
      context.session_id, resolved.string(), files::modified_time(info));
}

lsp::EditDiagnosticsReport finish_edit(const EditContext& context, std::string_view tool,
                                       const std::filesystem::path& resolved,
                                       std::optional<ModifiedTime> written,
                                       std::string_view path_argument, std::string_view before,
                                       std::string_view after, std::stop_token stop) {
  if (written) {
    // The key is the resolved path, the same text the check uses; the change record below takes
    // the path as the tool was given it.
    context.app.state<FileReadCache>().record(context.session_id, resolved.string(), *written,
                                              false);
  }
  diff::record_change(context.app, context.collector, context.session_id, tool, path_argument,
                      before, after);
  if (!context.diagnostics) return {};
  return context.diagnostics(context.root, resolved, after, std::move(stop));
}

}  // namespace korvane::agents::tools
