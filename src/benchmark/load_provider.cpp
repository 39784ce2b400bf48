#include "benchmark/load_provider.hpp"

#include "benchmark/open_db.hpp"
#include "modules/projects/session.hpp"

namespace korvane::benchmark {

tl::expected<settings::providers::Provider, std::string> load_provider(
    const std::filesystem::path& db_path, const std::string& provider_type) {
  auto conn = open_run_db(db_path);
  if (!conn) return tl::unexpected(std::move(conn.error()));
  auto row = projects::get_builtin_provider_by_type(*conn, provider_type);
  if (!row) return tl::unexpected(std::move(row.error()));
  if (!*row) {
    return tl::unexpected("provider type `" + provider_type + "` not found in " + db_path.string());
  }
  return std::move(**row);
}

}  // namespace korvane::benchmark
