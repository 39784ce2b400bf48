#include "modules/lsp/command_runs.hpp"

#include <algorithm>

#include "process/groups.hpp"

namespace korvane::lsp {
namespace {

// Whether what a command started still runs: a member of its group, or anything its reaper
// handed to the program, wherever it went (a `setsid -f` job). The program's own children are
// all that is read, and only while a command has handed something over.
bool group_lives(pid_t group) {
  if (!process::group_has_member(group)) return process::handed_over_alive();
  // A detached command's reaper that has just ended stays in its group until its owner reaps
  // it; what it left is the program's already.
  if (process::exited_unreaped(group)) return process::handed_over_alive(true);
  return true;
}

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
  // Outside the lock: a look may read the program's children.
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
