#include "process/groups.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "process/descendants.hpp"

namespace korvane::process {
namespace {

// After SIGKILL, how long the run's end waits for its processes to be gone before reaping.
constexpr std::chrono::milliseconds kKilledWait{2000};
// How often the run's end looks again for processes started while it was killing.
constexpr int kKillRounds = 5;
// While the run's end waits after SIGTERM, how often it looks at the groups again.
constexpr std::chrono::milliseconds kGroupPoll{10};

std::atomic<bool>& subreaper() {
  static std::atomic<bool> is{false};
  return is;
}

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

// Leaders whose owners have not reaped them yet.
std::vector<pid_t> unreaped_leaders() {
  std::lock_guard lock(groups_mutex());
  std::vector<pid_t> leaders;
  for (const auto& [pgid, unreaped] : groups()) {
    if (unreaped) leaders.push_back(pgid);
  }
  return leaders;
}

// Adds what the run has running: with the subreaper all that is below us, orphans included;
// without it what is below the leaders we have not reaped.
void find_run_processes(Descendants& found) {
  if (subreaper().load()) {
    found.add_below(::getpid());
    return;
  }
  for (pid_t leader : unreaped_leaders()) found.add_with_tree(leader, ::getpid());
}

}  // namespace

bool become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  subreaper().store(true);
  return true;
}

pid_t start_listed(const std::function<pid_t()>& start) {
  std::lock_guard lock(groups_mutex());
  const pid_t pid = start();
  if (pid > 0) groups()[pid] = true;
  return pid;
}

void reap_orphans() {
  if (!subreaper().load()) return;
  std::lock_guard lock(groups_mutex());
  for (pid_t child : children_of(::getpid())) {
    const auto listed = groups().find(child);
    if (listed != groups().end() && listed->second) continue;
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
  }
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
  using Clock = std::chrono::steady_clock;
  Descendants found;
  find_run_processes(found);
  signal_listed(SIGTERM);
  found.signal(SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    const auto step = std::min(deadline, Clock::now() + kGroupPoll);
    if (found.wait_exited(step) && !any_member_left()) break;
    std::this_thread::sleep_until(step);
  }
  // What they started while they went is killed too, until a look finds nothing new.
  for (int round = 0; round < kKillRounds; ++round) {
    const std::size_t known = found.size();
    found.add_below_members();
    find_run_processes(found);
    signal_listed(SIGKILL);
    found.signal(SIGKILL);
    found.wait_exited(Clock::now() + kKilledWait);
    if (round > 0 && found.size() == known) break;
  }
  reap_orphans();
}

}  // namespace korvane::process
