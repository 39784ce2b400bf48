#pragma once

#include <string_view>

#include "app/app_handle.hpp"
#include "diff/unified.hpp"
#include "modules/agents/tools/change_collector.hpp"

namespace korvane::agents::tools::diff {

// The unified diff of one file's change, labelled "a/{path}" and "b/{path}", with its counts.
korvane::diff::UnifiedDiff compute(std::string_view old_text, std::string_view new_text,
                                   std::string_view path);

// Records a change that write_file or patch_file has made: in the run's collector (when
// given), then in the session's file_changes row through the DbState of `app`, announcing the
// row with "chat-file-diff" or its removal with "chat-file-diff-removed". The collector lock and
// the database lock are taken one after the other, never together, and events go out after both are
// released. Never fails: each problem prints one "record_change: ..." line on stderr and ends only
// the affected step.
void record_change(const app::AppHandle& app, const FileChangeCollectorHandle& collector,
                   std::string_view session_id, std::string_view tool, std::string_view path,
                   std::string_view before, std::string_view after);

}  // namespace korvane::agents::tools::diff
