#pragma once
// Helpers of the code-intelligence tests: a recorder of "lsp[" lines, the
// scripted fake server, and a look at which processes still run.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.hpp"
#include "modules/lsp/log_line.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

namespace korvane::lsp::lsp_testing {

using TempDir = korvane::test::TempDir;

// An LSP range, as the fake server's scripted answers spell it.
inline std::string range_json(std::uint64_t line, std::uint64_t column, std::uint64_t end_line,
                              std::uint64_t end_column) {
  return "{\"start\":{\"line\":" + std::to_string(line) +
         ",\"character\":" + std::to_string(column) +
         "},\"end\":{\"line\":" + std::to_string(end_line) +
         ",\"character\":" + std::to_string(end_column) + "}}";
}

// A document symbol spanning lines line..end_line (0-based), its name at column 4.
inline std::string symbol_json(const std::string& name, int kind, std::uint64_t line,
                               std::uint64_t end_line, const std::string& children = "") {
  return "{\"name\":\"" + name + "\",\"kind\":" + std::to_string(kind) +
         ",\"range\":" + range_json(line, 0, end_line, 40) +
         ",\"selectionRange\":" + range_json(line, 4, line, 8) +
         (children.empty() ? "" : ",\"children\":[" + children + "]") + "}";
}

// Collects the lines code intelligence prints, from any thread.
class LineRecorder {
 public:
  LogLine sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // How many lines hold part.
  size_t count_containing(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(),
                      [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// An executable script `name` in dir/bin that runs the fake language server with args.
inline std::filesystem::path write_fake_server(const TempDir& dir, const std::string& name,
                                               const std::vector<std::string>& args = {}) {
  std::string script = "#!/bin/sh\nexec '" KORVANE_BIN_DIR "/fake-language-server'";
  for (const auto& arg : args) script += " '" + arg + "'";
  script += " \"$@\"\n";
  const auto path = dir.write("bin/" + name, script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Messages the fake server logged (its --log file), in order.
inline std::vector<quorl::json::Value> received(const std::filesystem::path& log) {
  std::vector<quorl::json::Value> messages;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) messages.push_back(*quorl::json::parse(line));
  return messages;
}

inline std::vector<quorl::json::Value> received_method(const std::filesystem::path& log,
                                                       const std::string& method) {
  std::vector<quorl::json::Value> out;
  for (auto& m : received(log)) {
    if (m.value("method", "") == method) out.push_back(m);
  }
  return out;
}

// Pids of live processes whose command line mentions text (zombies do not count).
inline std::vector<int> processes_mentioning(const std::string& text) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Any process may end while we read it (the read then fails with ESRCH): it is gone.
    std::string args;
    try {
      std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
      args.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (args.find(text) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The 1-based number of the first line of the file that starts with prefix; 0 when none does.
inline uint32_t first_line_starting(const std::filesystem::path& file, std::string_view prefix) {
  std::ifstream in(file);
  uint32_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.starts_with(prefix)) return number;
  }
  return 0;
}

// The parent of a process, from /proc; 0 when it cannot be read.
inline pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  return std::sscanf(stat.c_str() + after_name + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
}

// The live children of parent whose command line mentions text.
inline std::vector<pid_t> children_mentioning(pid_t parent, const std::string& text) {
  std::vector<pid_t> children;
  for (const int pid : processes_mentioning(text)) {
    if (parent_of(pid) == parent) children.push_back(pid);
  }
  return children;
}

// Kills every process below this one whose command line mentions text, as a crash would.
inline size_t kill_our_servers(const std::string& text) {
  size_t killed = 0;
  for (const int pid : processes_mentioning(text)) {
    pid_t up = pid;
    while (up > 1 && up != ::getpid()) up = parent_of(up);
    if (up == ::getpid() && ::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace korvane::lsp::lsp_testing
