/*
 * Gathers the date, project path, platform and model into an EnvInfo and renders them as one text
 * block. The system and architecture names are picked by the preprocessor, so they describe the
 * build target. compute_env_info looks at the disk once, for ".git"; render_block then formats the
 * stored fields, so an unchanged EnvInfo gives the same text.
 */
#include "modules/agents/prompts/system.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "text/utf8.hpp"

namespace korvane::agents::prompts {

namespace {

#if defined(__APPLE__)
constexpr const char* kOs = "macos";
#elif defined(__linux__)
constexpr const char* kOs = "linux";
#elif defined(_WIN32)
constexpr const char* kOs = "windows";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#else
constexpr const char* kArch = "unknown";
#endif

}  // namespace

std::string utc_date(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto seconds = duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t days = seconds < 0 ? 0 : seconds / 86400;
  // Days to proleptic Gregorian civil date, eras of 146,097 days, years starting in March.
  days += 719468;
  // With the shift, day 0 is 1 March of year 0, so a leap day falls at the end of a counted year.
  // The epoch, 719468, gives era 4, doe 135080, yoe 369 and doy 306.
  const std::int64_t era = days / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them from March span 153 days. For doy 306, mp is 10
  // and day is 1, which is 1 January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, hence the added
  // 1: 369 + 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

EnvInfo compute_env_info(const std::filesystem::path& working_dir, std::string provider,
                         std::string model, std::vector<std::string> additional_dirs,
                         std::chrono::system_clock::time_point now) {
  EnvInfo info;
  info.today = utc_date(now);
  info.working_dir = quorl::text::to_valid_utf8(working_dir.native());
  std::error_code ec;
  // A ".git" file (a worktree or submodule) counts as well as a directory.
  const auto git = std::filesystem::status(working_dir / ".git", ec);
  // An error while looking, such as a denied permission, counts as no repository.
  info.is_git_repo = !ec && std::filesystem::exists(git);
  info.os = kOs;
  info.arch = kArch;
  info.provider = std::move(provider);
  info.model = std::move(model);
  info.additional_dirs = std::move(additional_dirs);
  return info;
}

std::string EnvInfo::render_block() const {
  std::string dirs;
  // The text brings its own leading line feed, so an empty list leaves no blank line or heading.
  if (!additional_dirs.empty()) {
    dirs = "\nAdditional reference directories:\n  - " +
           fmt::format("{}", fmt::join(additional_dirs, "\n  - "));
  }
  return fmt::format(
      "<environment>\nToday's date (UTC): {}\nWorking directory: {}\nIs a git repo: {}\nOS: {} "
      "({})\nProvider: {}\nModel: {}{}</environment>",
      today, working_dir, is_git_repo ? "yes" : "no", os, arch, provider, model, dirs);
}

}  // namespace korvane::agents::prompts
