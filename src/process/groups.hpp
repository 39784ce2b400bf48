#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace korvane::process {

// The process groups this program started whose leader has not been reaped yet. Child adds a
// group when it spawns its leader and takes it out just before reaping it, so while a group is
// listed its id cannot belong to anyone else. Safe to call from any thread.
void register_group(pid_t pgid);
void unregister_group(pid_t pgid);
std::size_t live_group_count();

// Ends every listed group: SIGTERM to each, up to `grace` for them to go, then SIGKILL to those
// still listed. For the program's way out on a termination signal; reaping stays with the
// groups' owners.
void end_all_groups(std::chrono::milliseconds grace);

}  // namespace korvane::process
