/*
 * Reads one built-in provider row and turns each way this can fail into a message that says what
 * to repair. The checks run from the outside in: the database opens, the table exists, the row can
 * be read, the row is there, its base_url is usable. The storage classes of the columns are
 * queried only after the row has failed to read, to explain that failure.
 */
#include "benchmark/load_provider.hpp"

#include <array>

#include "benchmark/open_db.hpp"
#include "modules/projects/session.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace korvane::benchmark {
namespace {

struct ExpectedColumn {
  const char* name;
  const char* storage;  // SQLite's typeof() of a value the program reads
};

// The order must match the typeof() list in unreadable_column, which pairs the two by position. A
// new column also changes the 7 in the array types and in the loop there.
constexpr std::array<ExpectedColumn, 7> kProviderColumns = {{{"id", "text"},
                                                             {"type", "text"},
                                                             {"name", "text"},
                                                             {"api_key", "text"},
                                                             {"base_url", "text"},
                                                             {"is_custom", "integer"},
                                                             {"created_at", "text"}}};

// Why the row cannot be read, in the program's words, judged by each column's storage class;
// none when every column has the class it should (the database layer's text then says it).
std::optional<std::string> unreadable_column(db::Connection& conn, const std::string& type,
                                             const std::string& which,
                                             const std::filesystem::path& db_path) {
  auto stmt = conn.prepare(
      "SELECT typeof(id), typeof(type), typeof(name), typeof(api_key), typeof(base_url), "
      "typeof(is_custom), typeof(created_at) FROM providers WHERE type = ?1 AND is_custom = 0 "
      "LIMIT 1");
  // A failed diagnosis is not reported itself: none is returned, and the caller falls back to the
  // error it already has.
  if (!stmt) return std::nullopt;
  auto classes = stmt->query_row(
      [](const db::Row& row) -> tl::expected<std::array<std::string, 7>, db::Error> {
        std::array<std::string, 7> out;
        for (int i = 0; i < 7; ++i) {
          auto storage = row.text(i);
          if (!storage) return tl::unexpected(std::move(storage.error()));
          out[static_cast<std::size_t>(i)] = std::move(*storage);
        }
        return out;
      },
      type);
  // The outer test is a failed query, the inner one a query that found no row.
  if (!classes || !*classes) return std::nullopt;
  // Only the first column that does not fit is named; a second one shows up on the next try.
  for (std::size_t i = 0; i < kProviderColumns.size(); ++i) {
    const auto& [column, storage] = kProviderColumns[i];
    const std::string& found = (**classes)[i];
    if (found == storage) continue;
    // For a NULL api_key in type openai the statement is UPDATE providers SET api_key = '...'
    // WHERE type = 'openai'. storage is wrapped in a string_view because comparing two char
    // pointers would compare addresses.
    const std::string fix = "sqlite3 " + db_path.string() + " \"UPDATE providers SET " + column +
                            " = " + (std::string_view(storage) == "text" ? "'...'" : "0") +
                            " WHERE type = '" + type + "'\"";
    if (found == "null") {
      return which + " has no " + column + " (the column holds NULL): set it, e.g. " + fix +
             (std::string_view(storage) == "text" ? "; an empty value is ''" : "");
    }
    // A blob in name reads "holds a blob in its name column, where text belongs".
    return which + " holds a " + found + " in its " + column + " column, where " + storage +
           " belongs: set it, e.g. " + fix;
  }
  return std::nullopt;
}

}  // namespace

tl::expected<settings::providers::Provider, std::string> load_provider(
    const std::filesystem::path& db_path, const std::string& provider_type) {
  auto conn = open_run_db(db_path);
  if (!conn) return tl::unexpected(std::move(conn.error()));
  // Asked first, so that a database without the table gets the command that creates it instead of
  // SQLite's own error from the row query.
  auto has_table =
      conn->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'providers'");
  if (!has_table) return tl::unexpected(describe_open_failure(db_path, has_table.error()));
  auto table =
      has_table->query_row([](const db::Row&) -> tl::expected<bool, db::Error> { return true; });
  if (!table) return tl::unexpected(describe_open_failure(db_path, table.error()));
  // No row means that no such table exists; a failed query was handled above.
  if (!*table) {
    const std::string path = db_path.string();
    return tl::unexpected("the database " + path +
                          " has no providers table; create it with: sqlite3 " + path +
                          " < tests/fixtures/schema.sql");
  }
  const std::string which =
      "the provider row of type `" + provider_type + "` in " + db_path.string();
  // Three outcomes: an error when the row cannot be read, an empty result when there is no such
  // row, or the provider.
  auto row = projects::get_builtin_provider_by_type(*conn, provider_type);
  if (!row) {
    if (auto column = unreadable_column(*conn, provider_type, which, db_path)) {
      return tl::unexpected(std::move(*column));
    }
    return tl::unexpected(which + " cannot be read: " + row.error());
  }
  if (!*row) {
    return tl::unexpected("provider type `" + provider_type + "` not found in " + db_path.string());
  }
  // Refers into row, so it must not be used after the move at the end.
  const std::string& url = (*row)->base_url;
  // No type has an address of its own: a request to "" would fail only at the first turn.
  if (quorl::text::trim_unicode_whitespace(url).empty()) {
    return tl::unexpected(which + " has no base_url (the column holds '" + url +
                          "'): set it to the service's API root, e.g. "
                          "https://api.openai.com/v1 or http://127.0.0.1:8080/v1");
  }
  const auto lowered = quorl::text::ascii_lowercase(url);
  if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) {
    std::string error = which + " has the base_url \"" + url + "\", which does not begin with " +
                        "http:// or https://";
    if (url.find("://") == std::string::npos)
      error += "; write it as http://" + url + " or https://" + url;
    return tl::unexpected(std::move(error));
  }
  return std::move(**row);
}

}  // namespace korvane::benchmark
