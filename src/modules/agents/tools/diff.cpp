#include "modules/agents/tools/diff.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "db/db_state.hpp"
#include "modules/agents/tools/uuid.hpp"
#include "modules/projects/file_changes.hpp"

namespace korvane::agents::tools::diff {

namespace rows = projects::file_changes;

namespace {

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// What the database step decided, to be announced once the connection is unlocked.
struct Announcement {
  std::optional<rows::FileChange> upserted;
  bool removed = false;
};

std::optional<Announcement> update_row(db::Connection& conn, std::string_view session_id,
                                       std::string_view tool, std::string_view path,
                                       std::string_view before, std::string_view after,
                                       RunFileChangeCollector::Measured* run) {
  // The session's baseline is nearly always the run's: then the run's diff is this one too.
  const std::string_view known = run != nullptr ? std::string_view(*run->baseline) : before;
  auto found = rows::find_by_session_path(conn, session_id, path, known);
  if (!found) {
    print_line(fmt::format("record_change: lookup failed: {}", found.error()));
    return std::nullopt;
  }
  const std::string id = *found ? (*found)->id : random_uuid();
  const bool stored_is_known = *found && !(*found)->baseline_content;
  const std::string_view baseline = !*found ? before
                                    : stored_is_known
                                        ? known
                                        : std::string_view(*(*found)->baseline_content);
  const bool same_as_run =
      run != nullptr && (stored_is_known || (!*found && *run->baseline == before));
  auto computed = same_as_run ? std::move(run->diff) : compute(baseline, after, path);

  if (computed.additions == 0 && computed.deletions == 0) {
    if (!*found) return std::nullopt;
    if (auto deleted = rows::delete_by_id(conn, id); !deleted) {
      print_line(fmt::format("record_change: delete failed: {}", deleted.error()));
      return std::nullopt;
    }
    return Announcement{std::nullopt, true};
  }

  rows::FileChange change{id,
                          std::string(session_id),
                          std::string(tool),
                          std::string(path),
                          std::move(computed.text),
                          static_cast<std::int64_t>(computed.additions),
                          static_cast<std::int64_t>(computed.deletions),
                          {},
                          {}};
  auto stored =
      *found ? rows::update_existing(conn, change) : rows::insert_new(conn, change, before);
  if (!stored) {
    print_line(fmt::format("record_change: upsert failed: {}", stored.error()));
    return std::nullopt;
  }
  if (auto stamps = rows::read_timestamps(conn, id)) {
    change.created_at = std::move(stamps->first);
    change.updated_at = std::move(stamps->second);
  } else {
    print_line(fmt::format("record_change: read timestamps failed: {}", stamps.error()));
  }
  return Announcement{std::move(change), false};
}

}  // namespace

korvane::diff::UnifiedDiff compute(std::string_view old_text, std::string_view new_text,
                                   std::string_view path) {
  return korvane::diff::unified_diff(old_text, new_text, fmt::format("a/{}", path),
                                     fmt::format("b/{}", path));
}

void record_change(const app::AppHandle& app, const FileChangeCollectorHandle& collector,
                   std::string_view session_id, std::string_view tool, std::string_view path,
                   std::string_view before, std::string_view after) {
  std::optional<RunFileChangeCollector::Measured> run;
  if (collector) {
    std::lock_guard lock(collector->mutex);
    run = collector->collector.record(tool, path, before, after);
  }

  auto* db_state = app.try_state<db::DbState>();
  if (db_state == nullptr) {
    print_line("record_change: DbState unavailable");
    return;
  }
  std::optional<Announcement> announcement;
  {
    auto conn = db_state->lock();
    announcement = update_row(*conn, session_id, tool, path, before, after, run ? &*run : nullptr);
  }
  if (!announcement) return;
  if (announcement->upserted) {
    if (auto sent = app.emit("chat-file-diff", rows::to_json(*announcement->upserted)); !sent) {
      print_line(fmt::format("record_change: emit failed: {}", sent.error().to_string()));
    }
  } else if (announcement->removed) {
    nlohmann::ordered_json payload{{"session_id", session_id}, {"path", path}};
    if (auto sent = app.emit("chat-file-diff-removed", payload); !sent) {
      print_line(fmt::format("record_change: emit-removed failed: {}", sent.error().to_string()));
    }
  }
}

}  // namespace korvane::agents::tools::diff
