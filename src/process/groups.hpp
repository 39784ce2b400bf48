#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "process/fd.hpp"

namespace korvane::process {

// Makes the program the child subreaper of everything it starts: a process whose parent dies is
// handed to us rather than to init, so that whatever a command starts stays below the program,
// whatever group or session it moved to, and the end of the run finds it. The orphans handed to
// us are reaped as they exit, on a thread of its own that SIGCHLD wakes, so they neither pile up
// as zombies nor cost anything while they run; the status of a listed leader is never taken, as
// it belongs to its owner. The program entry calls it once, before any thread starts: SIGCHLD is
// blocked here and so in every later thread (children get an empty mask when spawned), so that
// only the reaper takes it. False when the kernel refuses; nothing is started then.
bool become_subreaper();

// The process groups this program started that may still have members. Child lists a group when
// it spawns its leader and reaps the leader through reap_leader. A group whose leader is gone
// stays listed for as long as a member is left (a command's `nohup sleep &` keeps running after
// its shell exits), so that the run's end reaches it too; it leaves the list once it is empty. A
// group id cannot be reused while the group has a member, and a leader not yet reaped pins it as
// well. Safe to call from any thread.
//
// Runs `start`, which starts a child and returns its pid (or -1), and lists the child's group,
// with the reaping of orphans held off meanwhile so that it never takes the new child for one.
pid_t start_listed(const std::function<pid_t()>& start);
// Lists the group `pgid` that a process of ours started below it leads (a command's shell below
// its reaper), as not ours to reap: it stays listed while it has a member. The caller keeps the
// leader from being reaped until it is listed.
void list_group(pid_t pgid);
// waitpid for the leader `pgid`, which must have exited; the group then stays listed only while
// a member is left. Under the list's lock, so that no listed id is free for reuse.
pid_t reap_leader(pid_t pgid, int* status);
// The listed groups that still have a member.
std::size_t live_group_count();

// Whether any process is left in the group `pgid`, a zombie among them. One system call.
bool group_has_member(pid_t pgid);

// A command's reaper that ended with processes still running below it (background jobs, daemons,
// whatever their group or session) handed them to the keeper: Child notes it here.
void note_handed_over();
// Whether a process handed over that way still runs, or what it started since. Reads only the
// children of the keeper and of the program (/proc/<pid>/task/*/children), the commands' own
// reapers left out, and nothing at all while no command has left any since the last look found
// them all gone, unless `look_anyway`; the cost does not grow with the processes that run
// elsewhere on the machine. Safe to call from any thread.
bool handed_over_alive(bool look_anyway = false);
// Whether `pid` is a child of ours that has exited and waits to be reaped (a reaper whose owner
// has not read its end yet).
bool exited_unreaped(pid_t pid);

// Reaps, by pid, each exited child that was handed to us as an orphan: never a listed leader,
// whose status belongs to its owner. Looks at every child, so its cost grows with the orphans
// still running; the reaper needs it only when an exited leader its owner has not reaped hides
// the others, and the run's end once everything is gone. Does nothing unless become_subreaper
// succeeded.
void reap_orphans();

// Ends every process the program started: every listed group, and every process below the
// program (with the subreaper, orphans wherever their group or session; without it, what is
// below a listed leader). SIGTERM to all, up to `grace` for them to go (less once nothing but
// zombies is left), then SIGKILL to what is left and to what they started meanwhile, pass after
// pass until a look finds nothing new, and the orphans are reaped; the keeper, walked through
// but spared meanwhile, is then let go. Descriptors running short only make it take more passes.
// For every end of a run (answer, error, signal, before the patch is taken); reaping the leaders
// stays with their owners.
void end_all_groups(std::chrono::milliseconds grace);

}  // namespace korvane::process
