#include "modules/lsp/command_runs.hpp"

#include <algorithm>

#include "process/groups.hpp"

namespace korvane::lsp {

void CommandRuns::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void CommandRuns::ended(std::optional<pid_t> group) {
  // One system call: a command whose group is empty left nothing of its own group behind. What
  // it handed to the program (a `setsid -f` job) is looked at with everything handed over, once
  // per look, however many commands ran.
  const bool lingers = group && process::group_has_member(*group);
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
  // Outside the lock: the look at what was handed over reads the program's children.
  std::erase_if(groups, [](pid_t group) { return process::group_has_member(group); });
  const bool handed_over = process::handed_over_alive();
  std::lock_guard lock(mutex_);
  for (const pid_t gone : groups) {
    // What the group's last member wrote before it went has not been looked at yet.
    if (std::erase(lingering_, gone) > 0) ++ended_;
  }
  // Likewise what the last process handed over wrote.
  if (handed_over_running_ && !handed_over) ++ended_;
  handed_over_running_ = handed_over;
  const bool changed = running_ > 0 || !lingering_.empty() || handed_over || ended_ != seen;
  seen = ended_;
  return changed;
}

}  // namespace korvane::lsp
