/*
 * Stores and finds the diff rows of a session's files, turning each database error into its
 * message text. A caller looks a row up by session and path, then either inserts one together with
 * its baseline or updates the row found by its id. The baseline is written only on insert, so
 * later diffs can still be taken against the same starting text. Both writes get their timestamps
 * from the writing statement itself through one shared helper.
 */
#include "modules/projects/file_changes.hpp"

namespace korvane::projects::file_changes {

namespace {

// Takes the result by value so that the payload can be moved out. T cannot be void for that
// reason, which is why execute_change converts its own result.
template <class T>
tl::expected<T, std::string> or_message(tl::expected<T, db::Error> result) {
  if (!result) return tl::unexpected(result.error().to_string());
  return std::move(*result);
}

// The success value of execute is dropped, so a statement that matches no row still counts as
// success.
tl::expected<void, std::string> execute_change(db::Connection& conn, std::string_view sql,
                                               const auto&... args) {
  auto changed = conn.execute(sql, args...);
  if (!changed) return tl::unexpected(changed.error().to_string());
  return {};
}

}  // namespace

// ordered_json keeps the keys as listed, where plain nlohmann::json would sort them. The baseline
// is not part of the payload.
nlohmann::ordered_json to_json(const FileChange& change) {
  return nlohmann::ordered_json{
      {"id", change.id},     {"session_id", change.session_id}, {"tool", change.tool},
      {"path", change.path}, {"additions", change.additions},   {"deletions", change.deletions},
      {"diff", change.diff}, {"created_at", change.created_at}, {"updated_at", change.updated_at}};
}

// The inner SELECT computes `same` once, and the outer one uses it to decide whether the baseline
// is returned. With "a" stored, `known` = "a" gives same = 1 and a NULL third column, so only the
// id comes back; `known` = "b" gives same = 0 and the text "a". IS yields 0 or 1 even for a NULL
// baseline, so `same` can always be read as a boolean.
tl::expected<std::optional<StoredBaseline>, std::string> find_by_session_path(
    db::Connection& conn, std::string_view session_id, std::string_view path,
    std::string_view known) {
  // SQLite compares the stored text with `known` in place; only a different baseline is read
  // (and checked as text) here.
  auto stmt = conn.prepare(
      "SELECT id, same, CASE WHEN same THEN NULL ELSE baseline_content END FROM ("
      "SELECT id, baseline_content, "
      "typeof(baseline_content) = 'text' AND baseline_content IS ?3 AS same "
      "FROM file_changes WHERE session_id = ?1 AND path = ?2)");
  if (!stmt) return tl::unexpected(stmt.error().to_string());
  return or_message(stmt->query_row(
      [](const db::Row& row) -> tl::expected<StoredBaseline, db::Error> {
        auto id = row.text(0);
        if (!id) return tl::unexpected(id.error());
        auto same = row.boolean(1);
        if (!same) return tl::unexpected(same.error());
        // Must return before column 2 is read: it is NULL in this case, and text() refuses NULL.
        if (*same) return StoredBaseline{std::move(*id), std::nullopt};
        // A stored baseline that is not text also arrives with same = 0, and ends as an error here
        // instead of passing for a different text.
        auto baseline = row.text(2);
        if (!baseline) return tl::unexpected(baseline.error());
        return StoredBaseline{std::move(*id), std::move(*baseline)};
      },
      session_id, path, known));
}

namespace {

// The row's stamps as the writing statement returns them. The statement is stepped to its end,
// since SQLite commits (and reports a failed commit) only on the final step.
tl::expected<std::optional<Timestamps>, std::string> written_stamps(db::Connection& conn,
                                                                    std::string_view sql,
                                                                    const auto&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error().to_string());
  auto rows = or_message(stmt->query_all(
      [](const db::Row& row) -> tl::expected<Timestamps, db::Error> {
        // Read by position, so every statement given to this helper must return created_at first
        // and updated_at second.
        auto created = row.text(0);
        if (!created) return tl::unexpected(created.error());
        auto updated = row.text(1);
        if (!updated) return tl::unexpected(updated.error());
        return Timestamps{std::move(*created), std::move(*updated)};
      },
      args...));
  if (!rows) return tl::unexpected(std::move(rows.error()));
  // No row is a normal outcome at this level; insert_new turns it into an error, while
  // update_existing hands it on.
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace

// The stamps inside `change` are ignored: the table sets its own, and the caller gets them as the
// return value.
tl::expected<Timestamps, std::string> insert_new(db::Connection& conn, const FileChange& change,
                                                 std::string_view baseline_content) {
  auto stamps = written_stamps(
      conn,
      "INSERT INTO file_changes (id, session_id, tool, path, additions, deletions, diff, "
      "baseline_content) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) RETURNING created_at, updated_at",
      change.id, change.session_id, change.tool, change.path, change.additions, change.deletions,
      change.diff, baseline_content);
  if (!stamps) return tl::unexpected(std::move(stamps.error()));
  if (!*stamps) return tl::unexpected(std::string("Query returned no rows"));
  return std::move(**stamps);
}

// Leaves session_id, path and the baseline untouched, so the row keeps answering
// find_by_session_path with the same starting text.
tl::expected<std::optional<Timestamps>, std::string> update_existing(db::Connection& conn,
                                                                     const FileChange& change) {
  // The new values come back from the statement itself: reading the stamps afterwards would walk
  // the row's whole overflow chain (they are stored after the baseline).
  return written_stamps(conn,
                        "UPDATE file_changes SET tool = ?1, additions = ?2, deletions = ?3, "
                        "diff = ?4, updated_at = datetime('now') WHERE id = ?5 "
                        "RETURNING created_at, updated_at",
                        change.tool, change.additions, change.deletions, change.diff, change.id);
}

// The baseline goes with the row, and an unknown id is not an error.
tl::expected<void, std::string> delete_by_id(db::Connection& conn, std::string_view id) {
  return execute_change(conn, "DELETE FROM file_changes WHERE id = ?1", id);
}

}  // namespace korvane::projects::file_changes
