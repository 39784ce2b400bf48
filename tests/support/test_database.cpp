/*
 * Builds a throwaway SQLite database for a test: the constructor makes a temporary directory, runs
 * the fixture schema over a first connection and lets that connection go. Later connections open
 * the same file, so they share its tables and data. Setup failures throw instead of returning an
 * error.
 */
#include "test_database.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "test_paths.hpp"

namespace korvane::testing {

std::filesystem::path make_temp_dir(const char* prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

TestDatabase::TestDatabase() : dir_(make_temp_dir("korvane-db")), path_(dir_ / "korvane.db") {
  std::ifstream in(std::filesystem::path(KORVANE_FIXTURES_DIR) / "schema.sql");
  if (!in) throw std::runtime_error("cannot read tests/fixtures/schema.sql");
  std::stringstream sql;
  sql << in.rdbuf();
  auto conn = connect();
  auto created = conn.execute_batch(sql.str());
  if (!created) throw std::runtime_error("schema.sql failed: " + created.error().to_string());
}

TestDatabase::~TestDatabase() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

db::Connection TestDatabase::connect() const {
  auto conn = db::Connection::open(path_);
  if (!conn) throw std::runtime_error("open failed: " + conn.error().to_string());
  if (auto fk = conn->execute_batch("PRAGMA foreign_keys = ON;"); !fk) {
    throw std::runtime_error("foreign keys failed: " + fk.error().to_string());
  }
  return std::move(*conn);
}

}  // namespace korvane::testing
