#include "benchmark/load_provider.hpp"

#include "benchmark/open_db.hpp"
#include "modules/projects/session.hpp"

namespace korvane::benchmark {

tl::expected<settings::providers::Provider, std::string> load_provider(
    const std::filesystem::path& db_path, const std::string& provider_type) {
  auto conn = open_run_db(db_path);
  if (!conn) return tl::unexpected(std::move(conn.error()));
  auto has_table =
      conn->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'providers'");
  if (!has_table) return tl::unexpected("open DB failed: " + has_table.error().to_string());
  auto table =
      has_table->query_row([](const db::Row&) -> tl::expected<bool, db::Error> { return true; });
  if (!table) return tl::unexpected("open DB failed: " + table.error().to_string());
  if (!*table) {
    const std::string path = db_path.string();
    return tl::unexpected("the database " + path +
                          " has no providers table; create it with: sqlite3 " + path +
                          " < tests/fixtures/schema.sql");
  }
  auto row = projects::get_builtin_provider_by_type(*conn, provider_type);
  if (!row) return tl::unexpected(std::move(row.error()));
  if (!*row) {
    return tl::unexpected("provider type `" + provider_type + "` not found in " + db_path.string());
  }
  return std::move(**row);
}

}  // namespace korvane::benchmark
