#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "process/fd.hpp"

namespace korvane::process {

// The children of `pid` (of every one of its threads, zombies among them), whatever their group
// or session. Read from /proc/<pid>/task/<tid>/children, or from a scan of /proc where the
// kernel has no such files. Empty when `pid` is gone.
std::vector<pid_t> children_of(pid_t pid);

// Processes found below others through /proc, each held by a pidfd from the moment it is found,
// so that a signal reaches the process that was found and never one that got its id later. A
// process that moved to a group or session of its own is still below whoever started it, or
// below the subreaper it was handed to when its parent died.
class Descendants {
 public:
  Descendants() = default;
  Descendants(Descendants&&) = default;
  Descendants& operator=(Descendants&&) = default;

  // Adds every live process below `root` (not `root` itself).
  void add_below(pid_t root);
  // Adds `pid`, a live child of `parent`, and everything below it.
  void add_with_tree(pid_t pid, pid_t parent);
  // Adds what the members still running have started since they were found.
  void add_below_members();

  // Sends `sig` to each member that has not exited.
  void signal(int sig);
  // Waits until every member has exited (a zombie has) or `deadline` passes; true when all have.
  bool wait_exited(std::chrono::steady_clock::time_point deadline);
  std::size_t size() const { return members_.size(); }

 private:
  struct Member {
    pid_t pid;
    Fd pidfd;  // -1 where the kernel has no pidfds: the id is then used as it is
    bool exited = false;
  };
  bool has(pid_t pid) const;
  // Holds `pid` when it is a live child of `parent`; false otherwise.
  bool pin(pid_t pid, pid_t parent);
  void add_tree_from(std::size_t first);
  bool refresh_exited(Member& member);

  std::vector<Member> members_;
};

}  // namespace korvane::process
