#pragma once

// The environment block of the system prompt: date, machine, project and model.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::agents::prompts {

struct EnvInfo {
  std::string today;        // UTC date, "YYYY-MM-DD"
  std::string working_dir;  // the project path; invalid UTF-8 replaced
  bool is_git_repo = false;
  std::string os;
  std::string arch;
  std::string provider;
  std::string model;
  std::vector<std::string> additional_dirs;

  std::string render_block() const;
};

// Never fails: a project path without ".git" is simply not a git repository.
EnvInfo compute_env_info(
    const std::filesystem::path& working_dir, std::string provider, std::string model,
    std::vector<std::string> additional_dirs,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The UTC civil date of `now` as "YYYY-MM-DD" (the year at least four digits); a time before
// the epoch counts as 1970-01-01.
std::string utc_date(std::chrono::system_clock::time_point now);

}  // namespace korvane::agents::prompts
