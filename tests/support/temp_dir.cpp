/*
 * Gives a test a uniquely named directory of its own and removes it when the object is destroyed.
 * Relative names passed to its file helpers are resolved against that directory, and an I/O
 * failure there fails the running test without throwing.
 */
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvane::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so pattern must be writable and afterwards
  // holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << full;
  return full;
}

std::string TempDir::read(std::string_view relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << (path_ / relative);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace korvane::test
