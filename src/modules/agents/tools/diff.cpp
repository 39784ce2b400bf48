/*
 * Records a file edit twice, per run and per session, and tells listeners about the session's row.
 * `record_change` first measures the edit in the run's collector, then calls `update_row` under
 * the database lock, and emits the returned announcement after unlocking. `update_row` finds the
 * session's baseline in `SessionBaselines` or else in the database, reuses the run's diff when
 * both baselines agree, and then writes or deletes the row.
 */
#include "modules/agents/tools/diff.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "base/uuid.hpp"
#include "db/db_state.hpp"
#include "modules/agents/tools/session_baselines.hpp"
#include "modules/projects/file_changes.hpp"

namespace korvane::agents::tools::diff {

namespace rows = projects::file_changes;

namespace {

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// What the database step decided, to be announced once the connection is unlocked.
struct Announcement {
  // Set after a row was written, with `removed` false; a deletion leaves it empty and sets
  // `removed`.
  std::optional<rows::FileChange> upserted;
  bool removed = false;
};

// The row of (session, path) as this step sees it: none, or its id and session baseline.
struct Row {
  std::string id;
  // Must point to a text: `update_row` dereferences it without a check.
  std::shared_ptr<const std::string> baseline;
};

// Looks the row up in the database, comparing its baseline with `known` there so that an
// equal one is not read back (the row then shares `known`, made only when needed).
tl::expected<std::optional<Row>, std::string> look_up(
    db::Connection& conn, std::string_view session_id, std::string_view path,
    std::string_view known, const std::function<std::shared_ptr<const std::string>()>& share) {
  auto found = rows::find_by_session_path(conn, session_id, path, known);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return std::optional<Row>();
  auto& stored = **found;
  return Row{std::move(stored.id),
             stored.baseline_content
                 ? std::make_shared<const std::string>(std::move(*stored.baseline_content))
                 : share()};
}

// Needs the database lock held by the caller. None means there is nothing to announce, either
// because there is no net change and no row, or because a step failed and was printed. `run` may
// lose its diff to the row, so callers must not read that diff afterwards.
std::optional<Announcement> update_row(db::Connection& conn, SessionBaselines* remembered,
                                       std::string_view session_id, std::string_view tool,
                                       std::string_view path, std::string_view before,
                                       std::string_view after,
                                       RunFileChangeCollector::Measured* run) {
  // The session's baseline is nearly always the run's: then the run's diff is this one too.
  const std::string_view known = run != nullptr ? std::string_view(*run->baseline) : before;
  // With a run, its baseline object itself is shared, so the comparison below can succeed on the
  // pointers alone; without one, a copy of `before` is made at the first need.
  std::shared_ptr<const std::string> shared_known = run != nullptr ? run->baseline : nullptr;
  auto share_known = [&] {
    if (shared_known == nullptr) shared_known = std::make_shared<const std::string>(known);
    return shared_known;
  };
  const SessionBaselines::Entry* entry =
      remembered != nullptr ? remembered->find(session_id, path) : nullptr;
  const bool from_memory = entry != nullptr;
  std::optional<Row> row;
  if (from_memory) {
    // Id and pointer are copied out, so the row stays usable after the entry is erased or replaced
    // below.
    row = Row{entry->id, entry->baseline};
  } else {
    auto found = look_up(conn, session_id, path, known, share_known);
    if (!found) {
      print_line(fmt::format("record_change: lookup failed: {}", found.error()));
      return std::nullopt;
    }
    row = std::move(*found);
  }
  const std::string id = row ? row->id : base::random_uuid();
  const std::string_view baseline = row ? std::string_view(*row->baseline) : before;
  // The two baselines differ when, say, an earlier run already changed the file. If that run took
  // it from A to B and this one goes on to C, the run's diff is B to C but the row needs A to C,
  // which is computed anew.
  const bool same_as_run =
      run != nullptr && (row ? row->baseline == run->baseline || baseline == *run->baseline
                             : *run->baseline == before);
  auto computed = same_as_run ? std::move(run->diff) : compute(baseline, after, path);

  if (computed.additions == 0 && computed.deletions == 0) {
    if (!row) return std::nullopt;
    // Forgotten before the delete, so that if the delete fails the next change looks the row up in
    // the database.
    if (remembered != nullptr) remembered->erase(session_id, path);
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
  if (row) {
    auto updated = rows::update_existing(conn, change);
    if (!updated) {
      print_line(fmt::format("record_change: upsert failed: {}", updated.error()));
      return std::nullopt;
    }
    if (!*updated && from_memory) {
      // The row went away behind this process: forget it and record the change afresh (the
      // run's diff is spent).
      remembered->erase(session_id, path);
      // The entry is gone, so the second pass goes to the database and cannot come back to this
      // branch.
      return update_row(conn, remembered, session_id, tool, path, before, after, nullptr);
    }
    if (*updated) {
      change.created_at = std::move((*updated)->created_at);
      change.updated_at = std::move((*updated)->updated_at);
    }
  } else if (auto inserted = rows::insert_new(conn, change, before); !inserted) {
    print_line(fmt::format("record_change: upsert failed: {}", inserted.error()));
    return std::nullopt;
  } else {
    change.created_at = std::move(inserted->created_at);
    change.updated_at = std::move(inserted->updated_at);
  }
  if (remembered != nullptr) {
    // A new row's baseline is the edit's `before`, which the run's baseline nearly always is.
    auto kept = row ? row->baseline
                : run != nullptr && *run->baseline == before
                    ? run->baseline
                    : std::make_shared<const std::string>(before);
    // A failed write has returned before this, so an id whose insert failed is not remembered.
    remembered->put(session_id, path, {id, std::move(kept)});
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
    // The result holds the baseline by shared pointer, so it stays valid after the unlock even if
    // the collector is drained meanwhile.
    run = collector->collector.record(tool, path, before, after);
  }

  auto* db_state = app.try_state<db::DbState>();
  // The run's collector, if given, already has the change at this point; only the row and its
  // event are skipped.
  if (db_state == nullptr) {
    print_line("record_change: DbState unavailable");
    return;
  }
  std::optional<Announcement> announcement;
  {
    auto conn = db_state->lock();
    announcement = update_row(*conn, app.try_state<SessionBaselines>(), session_id, tool, path,
                              before, after, run ? &*run : nullptr);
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
