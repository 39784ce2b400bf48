#include "process/groups.hpp"

#include <signal.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace korvane::process {
namespace {

// Never destroyed: detached children's reaper threads may still unlist groups while the
// program exits.
std::mutex& groups_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::set<pid_t>& groups() {
  static auto* live = new std::set<pid_t>;
  return *live;
}

std::vector<pid_t> snapshot() {
  std::lock_guard lock(groups_mutex());
  return {groups().begin(), groups().end()};
}

// Signals each listed group under the lock, so that none is reaped (and its id freed) meanwhile.
void signal_listed(int sig) {
  std::lock_guard lock(groups_mutex());
  for (pid_t pgid : groups()) ::kill(-pgid, sig);
}

}  // namespace

void register_group(pid_t pgid) {
  std::lock_guard lock(groups_mutex());
  groups().insert(pgid);
}

void unregister_group(pid_t pgid) {
  std::lock_guard lock(groups_mutex());
  groups().erase(pgid);
}

std::size_t live_group_count() {
  std::lock_guard lock(groups_mutex());
  return groups().size();
}

void end_all_groups(std::chrono::milliseconds grace) {
  signal_listed(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // A group that still has a member answers signal 0; an empty one can be left alone.
  auto any_alive = [] {
    for (pid_t pgid : snapshot()) {
      if (::kill(-pgid, 0) == 0) return true;
    }
    return false;
  };
  while (any_alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  signal_listed(SIGKILL);
}

}  // namespace korvane::process
