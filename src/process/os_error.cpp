/*
 * Turns errno values and exit statuses into message text, with the finite process or open-file
 * limits that may lie behind a failed start or open. Limits are read afresh on each call and
 * nothing is shared between calls. A limit that is infinite or can't be read is left out, so these
 * lookups never add a failure of their own.
 */
#include "process/os_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::process {

namespace {

// The pids limit of the cgroup we are in (cgroup v2), when it has one: its value and the group.
std::optional<std::pair<std::string, std::string>> cgroup_pids_limit() {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    // The unified hierarchy's line: "0::/path".
    if (!line.starts_with("0::")) continue;
    // Keeps the leading slash: "0::/x" gives "/x", hence /sys/fs/cgroup/x/pids.max.
    const std::string group = line.substr(3);
    std::ifstream max("/sys/fs/cgroup" + group + "/pids.max");
    std::string value;
    // A file that didn't open fails getline too, so it counts as no limit, as "max" does.
    if (std::getline(max, value) && !value.empty() && value != "max") {
      return std::pair{value, group};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string process_limit_text() {
  std::vector<std::string> limits;
  if (const auto pids = cgroup_pids_limit()) {
    limits.push_back(fmt::format("pids.max {} of cgroup {}", pids->first, pids->second));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    limits.push_back(fmt::format("RLIMIT_NPROC {}", limit.rlim_cur));
  }
  if (limits.empty()) return {};
  return ": the limit on processes was reached (" + fmt::format("{}", fmt::join(limits, ", ")) +
         ")";
}

std::string os_error_text(int err) {
  std::string text = fmt::format("{} (os error {})", std::system_category().message(err), err);
  // Which limit was met is the fix.
  if (err == EMFILE) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      text += fmt::format(": the limit on open files is {}", limit.rlim_cur);
    }
  }
  return text;
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  const int sig = status.signal.value_or(0);
  std::string text = "signal: " + std::to_string(sig);
  // Null for a number without a name, such as 0 or a real-time signal; the text then stays at
  // "signal: 0".
  if (const char* abbrev = sigabbrev_np(sig); abbrev != nullptr) {
    text += std::string(" (SIG") + abbrev + ")";
  }
  return text;
}

}  // namespace korvane::process
