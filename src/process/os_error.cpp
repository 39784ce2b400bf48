#include "process/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace korvane::process {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

}  // namespace korvane::process
