#include "modules/lsp/command_runs.hpp"

#include <algorithm>
#include <span>

#include "process/descendants.hpp"

namespace korvane::lsp {
namespace {

bool group_lives(pid_t group) { return process::group_has_live_member(std::span(&group, 1)); }

}  // namespace

void CommandRuns::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void CommandRuns::ended(std::optional<pid_t> group) {
  const bool lingers = group && group_lives(*group);
  std::lock_guard lock(mutex_);
  --running_;
  if (lingers) {
    lingering_.push_back(*group);
  } else {
    ++ended_;
  }
}

bool CommandRuns::changed_since(uint64_t& seen) {
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(mutex_);
    groups = lingering_;
  }
  // Each look reads /proc: outside the lock, and only while some command left processes behind.
  std::erase_if(groups, [](pid_t group) { return group_lives(group); });
  std::lock_guard lock(mutex_);
  for (const pid_t gone : groups) {
    // What the group's last member wrote before it went has not been looked at yet.
    if (std::erase(lingering_, gone) > 0) ++ended_;
  }
  const bool changed = running_ > 0 || !lingering_.empty() || ended_ != seen;
  seen = ended_;
  return changed;
}

}  // namespace korvane::lsp
