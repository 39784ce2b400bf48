#include "benchmark/load_provider.hpp"

#include "benchmark/open_db.hpp"
#include "modules/projects/session.hpp"
#include "text/ascii.hpp"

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
  const std::string which =
      "the provider row of type `" + provider_type + "` in " + db_path.string();
  auto row = projects::get_builtin_provider_by_type(*conn, provider_type);
  if (!row) {
    // The database layer names the column, not the row or what to do.
    std::string error = which + " cannot be read: " + row.error();
    if (row.error().starts_with("Invalid column type Null")) {
      error += " (a column without a value holds '' rather than NULL)";
    }
    return tl::unexpected(std::move(error));
  }
  if (!*row) {
    return tl::unexpected("provider type `" + provider_type + "` not found in " + db_path.string());
  }
  const std::string& url = (*row)->base_url;
  const auto lowered = quorl::text::ascii_lowercase(url);
  if (!url.empty() && !lowered.starts_with("http://") && !lowered.starts_with("https://")) {
    std::string error = which + " has the base_url \"" + url + "\", which does not begin with " +
                        "http:// or https://";
    if (url.find("://") == std::string::npos)
      error += "; write it as http://" + url + " or https://" + url;
    return tl::unexpected(std::move(error));
  }
  return std::move(**row);
}

}  // namespace korvane::benchmark
