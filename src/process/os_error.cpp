#include "process/os_error.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <cerrno>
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

}  // namespace korvane::process
