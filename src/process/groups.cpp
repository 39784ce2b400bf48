#include "process/groups.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "process/descendants.hpp"
#include "process/fd.hpp"
#include "process/keeper_link.hpp"
#include "process/stop_waker.hpp"

namespace korvane::process {
namespace {

// After SIGKILL, how long each pass of the run's end waits for its processes to be gone.
constexpr std::chrono::milliseconds kKilledWait{2000};
// While the run's end waits after SIGTERM, how often it looks at the groups again.
constexpr std::chrono::milliseconds kGroupPoll{10};
// SIGCHLD is not queued: exits while one is pending fold into it, and only the first child is
// named. The reaper reaps the named child at once and, this long after, asks the kernel for
// every exited child; the wait bounds how often commands' exits make it walk all children.
constexpr std::chrono::milliseconds kFoldedExitsWait{250};
// How long the reaper waits for an owner to reap the exited leader that hides the orphans
// behind it before it looks at every child instead. Owners reap within moments, except one
// whose command's output is still held open, or one that has not noticed yet.
constexpr std::chrono::milliseconds kHiddenOrphansWait{100};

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

// A child whose status its owner will take. With the lock held.
bool owned(pid_t pid) {
  const auto listed = groups().find(pid);
  return listed != groups().end() && listed->second;
}

// The thread that reaps orphans as they exit.
struct Reaper {
  Fd child_exits;          // signalfd for SIGCHLD
  Fd leader_reaped;        // eventfd: the leader the reaper waits behind has been reaped
  pid_t waits_behind = 0;  // with the groups' lock held
};

// Set once, before any thread that reads it starts; never destroyed, as its thread runs until
// the program ends.
std::atomic<Reaper*>& the_reaper() {
  static std::atomic<Reaper*> reaper{nullptr};
  return reaper;
}

// Reaps `pid` if it is an exited orphan; a child its owner waits for is left to the owner.
void reap_if_orphan(pid_t pid) {
  std::lock_guard lock(groups_mutex());
  if (pid <= 0 || owned(pid)) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
}

// Reaps the exited orphans in the order the kernel reports exited children, which walks them all.
// False when an exited leader that its owner has not reaped yet comes first: it hides the others
// until it is reaped.
bool reap_reported_orphans(Reaper& reaper) {
  std::lock_guard lock(groups_mutex());
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;  // no children at all
    }
    if (info.si_pid == 0) break;
    if (owned(info.si_pid)) {
      reaper.waits_behind = info.si_pid;
      return false;
    }
    siginfo_t reaped{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || reaped.si_pid != info.si_pid) break;
  }
  reaper.waits_behind = 0;
  return true;
}

// Reads what a non-blocking descriptor holds; false when it held nothing.
bool drain(const Fd& fd, void* buffer, std::size_t size) {
  bool read_any = false;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, size);
    if (n > 0) {
      read_any = true;
    } else if (n == 0 || errno != EINTR) {
      return read_any;
    }
  }
}

std::optional<std::chrono::steady_clock::time_point> earliest(
    std::optional<std::chrono::steady_clock::time_point> a,
    std::optional<std::chrono::steady_clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

void reap_as_they_exit(Reaper& reaper) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> walk_at;      // to find exits folded into one signal
  std::optional<Clock::time_point> look_at_all;  // to get past a leader its owner keeps
  for (;;) {
    pollfd fds[2] = {{reaper.child_exits.get(), POLLIN, 0},
                     {reaper.leader_reaped.get(), POLLIN, 0}};
    if (::poll(fds, 2, poll_timeout_ms(earliest(walk_at, look_at_all))) < 0 && errno != EINTR) {
      return;
    }
    signalfd_siginfo exited{};
    if (drain(reaper.child_exits, &exited, sizeof exited)) {
      reap_if_orphan(static_cast<pid_t>(exited.ssi_pid));
      if (!walk_at) walk_at = Clock::now() + kFoldedExitsWait;
    }
    std::uint64_t count = 0;
    const bool leader_reaped = drain(reaper.leader_reaped, &count, sizeof count);
    const auto now = Clock::now();
    if (leader_reaped || (walk_at && now >= *walk_at)) {
      walk_at.reset();
      if (reap_reported_orphans(reaper)) {
        look_at_all.reset();
      } else if (!look_at_all) {
        look_at_all = now + kHiddenOrphansWait;
      }
    }
    if (look_at_all && now >= *look_at_all) {
      look_at_all.reset();
      reap_orphans();
    }
  }
}

// Commands whose reaper handed live processes to the program, and how many of those a look has
// since found all gone.
std::atomic<std::uint64_t> handed_over{0};
std::atomic<std::uint64_t> found_gone{0};

// Drops leaderless groups that have emptied, before their ids can be given to someone else's
// group. With the lock held.
void prune() {
  auto& listed = groups();
  for (auto it = listed.begin(); it != listed.end();) {
    if (!it->second && !group_has_member(it->first)) {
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

// Whether a listed group still has a member that has not exited. With the subreaper every
// member is below the program, where the run's end sees it, so only without it are the groups
// read.
bool listed_group_alive() {
  if (subreaper().load()) return false;
  std::vector<pid_t> pgids;
  {
    std::lock_guard lock(groups_mutex());
    prune();
    for (const auto& [pgid, leader] : groups()) {
      if (::kill(-pgid, 0) == 0) pgids.push_back(pgid);
    }
  }
  return group_has_live_member(pgids);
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
std::size_t find_run_processes(Descendants& found) {
  std::size_t added = found.add_below_members();
  if (subreaper().load()) return added + found.add_below(::getpid());
  for (pid_t leader : unreaped_leaders()) added += found.add_with_tree(leader, ::getpid());
  // What finished commands left, and the reapers of those still running, are the keeper's.
  if (const pid_t keeper = keeper_pid(); keeper > 0) {
    added += found.add_with_tree(keeper, ::getpid());
  }
  return added;
}

}  // namespace

bool become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  subreaper().store(true);
  sigset_t exits;
  sigemptyset(&exits);
  sigaddset(&exits, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &exits, nullptr);
  auto* reaper = new Reaper;
  reaper->child_exits.reset(::signalfd(-1, &exits, SFD_CLOEXEC | SFD_NONBLOCK));
  reaper->leader_reaped.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!reaper->child_exits || !reaper->leader_reaped) {
    // Without its descriptors the orphans wait for the run's end to be reaped.
    delete reaper;
    return true;
  }
  the_reaper().store(reaper);
  // Started with every signal blocked: the termination signals are for a watcher that may not
  // exist yet, and a thread that left them at their defaults would be killed by them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    std::thread([reaper] { reap_as_they_exit(*reaper); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): the orphans wait for the run's end to be reaped.
    the_reaper().store(nullptr);
    delete reaper;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

bool group_has_member(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }

void note_handed_over() { handed_over.fetch_add(1); }

bool exited_unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

bool handed_over_alive(bool look_anyway) {
  const std::uint64_t handed = handed_over.load();
  if (found_gone.load() >= handed && !look_anyway) return false;
  // What a reaper leaves falls to the keeper, and from the keeper to the program should the
  // keeper die; a plain start's is the program's from the first.
  if (keeper_keeps_any()) return true;
  if (subreaper().load()) {
    const pid_t keeper = keeper_pid();
    for (pid_t child : children_of(::getpid())) {
      if (child == keeper) continue;
      {
        std::lock_guard lock(groups_mutex());
        if (owned(child)) continue;
      }
      if (!exited_unreaped(child) && ::kill(child, 0) == 0) return true;
    }
  }
  std::uint64_t gone = found_gone.load();
  while (gone < handed && !found_gone.compare_exchange_weak(gone, handed)) {
  }
  return false;
}

pid_t start_listed(const std::function<pid_t()>& start) {
  std::lock_guard lock(groups_mutex());
  const pid_t pid = start();
  if (pid > 0) groups()[pid] = true;
  return pid;
}

void list_group(pid_t pgid) {
  std::lock_guard lock(groups_mutex());
  groups().try_emplace(pgid, false);
}

void reap_orphans() {
  if (!subreaper().load()) return;
  std::lock_guard lock(groups_mutex());
  for (pid_t child : children_of(::getpid())) {
    if (owned(child)) continue;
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
  if (Reaper* reaper = the_reaper().load(); reaper != nullptr && reaper->waits_behind == pgid) {
    reaper->waits_behind = 0;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(reaper->leader_reaped.get(), &one, sizeof one);
  }
  // A group reaped empty frees its id for anyone's next group, so it leaves the list before the
  // lock is released; one with a member left is kept for the run's end.
  auto it = groups().find(pgid);
  if (it == groups().end()) return rc;
  if (group_has_member(pgid)) {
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
  // The keeper outlives what it keeps: it is let go once that has ended.
  found.spare(keeper_pid());
  find_run_processes(found);
  signal_listed(SIGTERM);
  found.signal(SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    const auto step = std::min(deadline, Clock::now() + kGroupPoll);
    if (found.wait_exited(step)) {
      // What they started meanwhile, and what did not fit in our descriptors before, gets its
      // TERM too; once a look finds nothing, the grace is over.
      found.take_shortage();
      const std::size_t added = find_run_processes(found);
      const bool fell_short = found.take_shortage();
      found.signal(SIGTERM);
      if (added > 0) continue;
      if (!fell_short && !listed_group_alive()) break;
    }
    std::this_thread::sleep_until(step);
  }
  found.kill_in_passes(
      [](Descendants& more) {
        signal_listed(SIGKILL);
        return find_run_processes(more);
      },
      kKilledWait);
  reap_orphans();
  stop_keeper();
}

}  // namespace korvane::process
