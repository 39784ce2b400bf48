#include "process/descriptor_limit.hpp"

#include <atomic>

namespace korvane::process {
namespace {

// The soft and hard limits the program started with; the soft one is RLIM_INFINITY while the
// program's limit is its own.
std::atomic<rlim_t> started_soft{RLIM_INFINITY};
std::atomic<rlim_t> started_hard{RLIM_INFINITY};

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlimit raised{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  started_hard.store(limit.rlim_max);
  started_soft.store(limit.rlim_cur);
}

std::optional<rlimit> descriptor_limit_for_children() {
  const rlim_t soft = started_soft.load();
  if (soft == RLIM_INFINITY) return std::nullopt;
  return rlimit{soft, started_hard.load()};
}

}  // namespace korvane::process
