#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace korvane::process {

// The process groups this program started that may still have members. Child adds a group when
// it spawns its leader and reaps the leader through reap_leader. A group whose
// leader is gone stays listed for as long as a member is left (a command's `nohup sleep &` keeps
// running after its shell exits), so that the run's end reaches it too; it leaves the list once
// it is empty. A group id cannot be reused while the group has a member, and a leader not yet
// reaped pins it as well. Safe to call from any thread.
void register_group(pid_t pgid);
// waitpid for the leader `pgid`, which must have exited; the group then stays listed only while
// a member is left. Under the list's lock, so that no listed id is free for reuse.
pid_t reap_leader(pid_t pgid, int* status);
// The listed groups that still have a member.
std::size_t live_group_count();

// Ends every listed group: SIGTERM to each, up to `grace` for them to go, then SIGKILL to those
// that still have a member. For every end of a run (answer, error, signal); reaping the leaders
// stays with the groups' owners. Only a process that left the groups, for a session of its own
// as setsid makes one, is out of reach.
void end_all_groups(std::chrono::milliseconds grace);

}  // namespace korvane::process
