#pragma once

// Our side of the keeper (keeper.hpp), the one process that starts every command's reaper and
// keeps what finished commands left running. It is started when the first command needs it, and
// again after it died or was let go. Safe to call from any thread.
#include <sys/types.h>

#include <span>

#include "process/fd.hpp"
#include "process/reaper.hpp"

namespace korvane::process {

// Every reaper's stack: laid out for this system's page size.
const ReaperStack& reaper_stack_layout();

// Starts a command's reaper through the keeper on `stack`, for `plan`, with `descriptors` (the
// reaper's channel, then each of the plan's streams that is not kNull); the keeper writes its own
// numbers for them into `plan`. The reaper's pid, or -1 with errno set.
pid_t start_reaper_through_keeper(void* stack, ReaperPlan& plan, std::span<const int> descriptors);

// Hands the read ends of a finished command's output pipes, which a process it left running
// still holds, to the keeper, which reads them to their end and throws the rest away, so that
// the process never blocks on them. Without a keeper (plain starts) they are closed: a later
// write there gets a broken pipe. `out` and `err` are empty afterwards.
void hand_over_output(Fd& out, Fd& err);

// A reaper started through the keeper has exited: its socket ended. Until then it is a command's,
// not something a finished command left.
void reaper_gone(pid_t reaper);

// Whether a process that a finished command left (a child of the keeper that is no command's
// reaper) has not exited. Reads the keeper's children only.
bool keeper_keeps_any();

// The keeper's pid while it runs, else -1.
pid_t keeper_pid();

// Lets the keeper go, for the end of a run once everything else has ended: it ends whatever is
// still below it and exits, and is reaped here. A later command starts a new one.
void stop_keeper();

}  // namespace korvane::process
