#include "process/groups.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace korvane::process {
namespace {

// Never destroyed: detached children's reaper threads may still mark groups while the program
// exits.
std::mutex& groups_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Group id -> whether its leader is still unreaped.
std::map<pid_t, bool>& groups() {
  static auto* live = new std::map<pid_t, bool>;
  return *live;
}

// Whether any process is left in the group (a zombie leader counts).
bool has_member(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }

// Drops leaderless groups that have emptied, before their ids can be given to someone else's
// group. With the lock held.
void prune() {
  auto& listed = groups();
  for (auto it = listed.begin(); it != listed.end();) {
    if (!it->second && !has_member(it->first)) {
      it = listed.erase(it);
    } else {
      ++it;
    }
  }
}

// Signals each listed group under the lock, so that none is reaped or pruned meanwhile.
void signal_listed(int sig) {
  std::lock_guard lock(groups_mutex());
  prune();
  for (const auto& [pgid, leader] : groups()) ::kill(-pgid, sig);
}

bool any_member_left() {
  std::lock_guard lock(groups_mutex());
  prune();
  for (const auto& [pgid, leader] : groups()) {
    if (::kill(-pgid, 0) == 0) return true;
  }
  return false;
}

}  // namespace

void register_group(pid_t pgid) {
  std::lock_guard lock(groups_mutex());
  groups()[pgid] = true;
}

pid_t reap_leader(pid_t pgid, int* status) {
  std::lock_guard lock(groups_mutex());
  pid_t rc;
  do {
    rc = ::waitpid(pgid, status, 0);
  } while (rc < 0 && errno == EINTR);
  // A group reaped empty frees its id for anyone's next group, so it leaves the list before the
  // lock is released; one with a member left is kept for the run's end.
  auto it = groups().find(pgid);
  if (it == groups().end()) return rc;
  if (has_member(pgid)) {
    it->second = false;
  } else {
    groups().erase(it);
  }
  return rc;
}

std::size_t live_group_count() {
  std::lock_guard lock(groups_mutex());
  prune();
  return groups().size();
}

void end_all_groups(std::chrono::milliseconds grace) {
  signal_listed(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (any_member_left() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  signal_listed(SIGKILL);
}

}  // namespace korvane::process
