#pragma once

// Running the real korvane-swe binary in end-to-end tests: a temporary directory, a real git
// repository in it, an application database made from tests/fixtures/schema.sql, and the binary
// started with a chosen environment and a task on standard input.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "process/run.hpp"
#include "test_paths.hpp"

namespace korvane::benchmark::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-swe-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The file's bytes; empty when it cannot be read. Read in large pieces into one buffer: tests
// compare trees of ten thousand files, where a string stream per file cost seconds.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

inline process::RunOutput run_ok(const std::string& program, std::vector<std::string> args,
                                 const fs::path& cwd) {
  auto out = process::run(process::Command{program, std::move(args), cwd});
  EXPECT_TRUE(out.has_value()) << program << ": " << (out ? "" : out.error().to_string());
  if (!out) return {};
  EXPECT_EQ(out->status.code, 0) << program << " failed: " << out->err.bytes;
  return std::move(*out);
}

// Returns once a file written now is stamped later than `since`: the file system stamps files
// from a clock that lags the precise one by up to a tick.
inline void wait_for_file_clock(std::chrono::system_clock::time_point since) {
  while (true) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec))) >
        since) {
      return;
    }
    ::usleep(1000);
  }
}

// A git repository with the given files committed.
inline void make_git_repo(const fs::path& dir,
                          const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dir);
  run_ok("git", {"init", "-q"}, dir);
  for (const auto& [name, content] : files) write_file(dir / name, content);
  run_ok("git", {"add", "-A"}, dir);
  run_ok("git",
         {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m",
          "initial"},
         dir);
}

struct ProviderRow {
  std::string id;
  std::string type;
  std::string name;
  std::string api_key;
  std::string base_url;
  bool is_custom = false;
};

// The application database with its tables and the given provider rows.
inline void make_database(const fs::path& path, const std::vector<ProviderRow>& providers) {
  auto conn = db::Connection::open(path);
  ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
  auto schema = conn->execute_batch(read_file(fs::path(KORVANE_FIXTURES_DIR) / "schema.sql"));
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  for (const auto& p : providers) {
    auto inserted = conn->execute(
        "INSERT INTO providers (id, type, name, api_key, base_url, is_custom) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        p.id, p.type, p.name, p.api_key, p.base_url, static_cast<std::int64_t>(p.is_custom));
    ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();
  }
}

struct CliResult {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// The command that runs korvane-swe with exactly `env` (plus PATH unless given, and the
// sanitizer settings) and `stdin_text` on standard input, in `scratch`; without `stdin_text` it
// reads the standard input the command is started with. `shell_setup` runs in the shell that then
// becomes korvane-swe (a `ulimit`, say). The binary replaces the wrappers, so the started process
// is korvane-swe itself.
inline process::Command korvane_swe_command(const std::optional<std::string>& stdin_text,
                                            std::map<std::string, std::string> env,
                                            const fs::path& scratch,
                                            const std::string& shell_setup = "") {
  const fs::path input = scratch / "stdin.json";
  if (stdin_text) write_file(input, *stdin_text);
  if (!env.count("PATH")) env["PATH"] = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "HOME"}) {
    if (!env.count(keep) && ::getenv(keep)) env[keep] = ::getenv(keep);
  }
  std::vector<std::string> args = {"-i"};
  for (const auto& [k, v] : env) args.push_back(k + "=" + v);
  const std::string exec = stdin_text ? "exec \"$0\" < \"$1\"" : "exec \"$0\"";
  args.insert(args.end(), {"/bin/sh", "-c", shell_setup + exec,
                           std::string(KORVANE_BIN_DIR) + "/korvane-swe", input.string()});
  return process::Command{"/usr/bin/env", std::move(args), scratch};
}

// Runs korvane-swe to its end (see korvane_swe_command).
inline CliResult run_korvane_swe(const std::string& stdin_text,
                                 std::map<std::string, std::string> env, const fs::path& scratch) {
  auto out = process::run(korvane_swe_command(stdin_text, std::move(env), scratch));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  if (!out) return {};
  return CliResult{out->status.code, std::move(out->out.bytes), std::move(out->err.bytes)};
}

}  // namespace korvane::benchmark::testing
