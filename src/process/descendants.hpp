#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "process/fd.hpp"

namespace korvane::process {

// How many files and folders of /proc this program has opened to find processes, ever: what the
// looks for processes cost, counted where they are made.
std::uint64_t proc_files_opened();

// The children of `pid` (of every one of its threads, zombies among them), whatever their group
// or session. Read from /proc/<pid>/task/<tid>/children, or from a scan of /proc where the
// kernel has no such files. Empty when `pid` is gone.
std::vector<pid_t> children_of(pid_t pid);

// Whether a child of `pid`, other than those of `except`, has not exited (a zombie waiting to be
// reaped has).
bool has_live_child(pid_t pid, std::span<const pid_t> except = {});

// A child of a process, held by a pidfd that names the process found, never one that got its id
// later; the pidfd becomes readable once the child has exited.
struct HeldChild {
  pid_t pid = -1;
  Fd pidfd;
};

// The children of `pid` that have not been reaped yet (zombies among them), each held from the
// moment it is found. A child that cannot be held (no pidfds here, descriptors short, reaped
// meanwhile) is left out.
std::vector<HeldChild> hold_children(pid_t pid);

// Whether a process that has not exited (a zombie has) belongs to one of the process groups
// `pgids`. Reads the whole of /proc.
bool group_has_live_member(std::span<const pid_t> pgids);

// Processes found below others through /proc, each held by a pidfd from the moment it is found,
// so that a signal reaches the process that was found and never one that got its id later. A
// process that moved to a group or session of its own is still below whoever started it, or
// below the subreaper it was handed to when its parent died.
//
// A member gives its pidfd back once it has exited, so a look at more processes than there are
// descriptors to hold them falls short only while the members live: take_shortage() tells, and
// a look after some have died takes in the rest.
class Descendants {
 public:
  Descendants() = default;
  Descendants(Descendants&&) = default;
  Descendants& operator=(Descendants&&) = default;

  // Each add returns how many processes it added.
  // Every live process below `root` (not `root` itself).
  std::size_t add_below(pid_t root);
  // `pid`, a live child of `parent`, and everything below it.
  std::size_t add_with_tree(pid_t pid, pid_t parent);
  // What the members still running have started since they were found.
  std::size_t add_below_members();
  // Every process below `root` that has one of `pipes` (pipe inode numbers) open, and everything
  // below it.
  std::size_t add_holders_below(pid_t root, std::span<const ino_t> pipes);

  // `pid` is walked through like any member but never signalled nor waited for (the keeper,
  // which outlives what it keeps). -1: none.
  void spare(pid_t pid) { spared_ = pid; }

  // Sends `sig` to each member that has not exited and has not been sent `sig` yet.
  void signal(int sig);
  // Waits until every member has exited (a zombie has) or `deadline` passes; true when all have.
  bool wait_exited(std::chrono::steady_clock::time_point deadline);
  // SIGKILL to every member, then pass after pass to what `look` adds (it returns how many),
  // waiting up to `wait` after each for the killed to be gone, until a pass finds nothing new.
  // A look that ran short of descriptors is repeated while members keep dying.
  void kill_in_passes(const std::function<std::size_t(Descendants&)>& look,
                      std::chrono::milliseconds wait);

  // Whether a look since the last call saw a process it could not hold, or could not read what
  // is below one, for want of descriptors.
  bool take_shortage();

 private:
  struct Member {
    pid_t pid;
    Fd pidfd;  // -1 where the kernel has no pidfds: the id is then used as it is
    bool exited = false;
    int signalled = 0;  // the last signal sent
  };
  bool has(pid_t pid) const;
  // Holds `pid` when it is a live child of `parent`; false otherwise.
  bool pin(pid_t pid, pid_t parent, Member& member);
  bool pin(pid_t pid, pid_t parent);
  // The children of `pid`; notes a shortage when they cannot be read for want of descriptors.
  std::vector<pid_t> children(pid_t pid);
  void add_tree_from(std::size_t first);
  bool refresh_exited(Member& member);
  // Drops the members that have exited.
  void forget_exited();

  std::vector<Member> members_;
  pid_t spared_ = -1;
  std::size_t exits_ = 0;  // members seen to exit, ever
  bool short_ = false;
};

}  // namespace korvane::process
