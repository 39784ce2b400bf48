#pragma once

#include <filesystem>

#include "db/connection.hpp"

namespace korvane::testing {

// A real SQLite file with the application schema (tests/fixtures/schema.sql), in a fresh
// temporary directory that is removed with this object.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& path() const { return path_; }

  // A new connection to the file, opened as the application opens it, foreign keys on.
  db::Connection connect() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// Makes a fresh empty temporary directory (removed by the caller).
std::filesystem::path make_temp_dir(const char* prefix);

}  // namespace korvane::testing
