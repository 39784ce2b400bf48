#include "process/os_error.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace korvane::process {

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
  if (const char* abbrev = sigabbrev_np(sig); abbrev != nullptr) {
    text += std::string(" (SIG") + abbrev + ")";
  }
  return text;
}

}  // namespace korvane::process
