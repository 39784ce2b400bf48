#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::test {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes. The path is canonical, so it compares equal to what realpath() gives.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  // Writes `content` to `relative`, creating parent directories; returns the full path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;
  // The whole content of `relative`; fails the current test when it cannot be read.
  std::string read(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::test
