#pragma once

// The keeper: one process for the whole run, a child of ours that runs in our memory and makes
// only system calls of its own, as a command's reaper does (keeper.cpp is built as reaper.cpp
// is). It starts every command's reaper on our behalf, so each reaper is its child; it holds the
// child subreaper mark, so that what a finished command leaves running (a background job, a
// server, a daemon) falls to it when that command's reaper exits, wherever its group or session
// went. It reaps all of that as it exits, and drains the command outputs such a job still holds
// open, so that the job never blocks on them. What the run leaves running thus costs one process
// and one socket of ours, however many jobs there are. It names itself "korvane-keeper".
//
// It speaks with the program over one sequenced-packet socket. Once it has read its plan it sends
// an int, 0. Each request is one KeeperRequest with the descriptors it names sent beside it
// (SCM_RIGHTS). kStartReaper: the descriptors are the reaper's channel, then the descriptor of
// each of the plan's streams that is not kNull, in order; the keeper writes its own numbers for
// them into the plan (in our memory, which the program leaves alone until the reply), starts the
// reaper on the stack given, closes its copies, and answers with a long: the reaper's pid, or
// -errno. kDrain: the descriptors are read ends of pipes, read and thrown away until their end;
// no answer. End of file on the socket means the program is gone, or let the keeper go: it ends
// everything below it (SIGTERM, SIGKILL after `grace_ms`, pass after pass), reaps it and exits.
//
// Only constants and plain types here: keeper.cpp includes no C++ library.
#include <stdint.h>
#include <sys/types.h>

#include "process/reaper.hpp"

namespace korvane::process {

struct KeeperPlan {
  int channel;  // the keeper's end of its socket to the program
  long grace_ms;
  ReaperStack reaper_stack;  // the layout of the stacks its reapers are given
};

struct KeeperRequest {
  enum Kind : int { kStartReaper = 1, kDrain = 2 };
  Kind kind;
  ReaperPlan* plan;  // kStartReaper
  void* stack;       // kStartReaper: the reaper's stack, its guard in place
};

// The most descriptors one request carries.
inline constexpr int kKeeperRequestDescriptors = 4;
// How many pipes the keeper drains at once; one given beyond that is closed at once.
inline constexpr int kKeeperDrainSlots = 1024;

// The room the keeper needs above its stack's guard page.
inline constexpr unsigned long kKeeperStackSize = 256 * 1024;

// Starts the keeper on the stack whose lowest byte is `stack` (a guard page of `guard` bytes at
// its foot, kKeeperStackSize above it), with every signal blocked in the calling thread. `plan`
// is read until the keeper's first word. Its pid, or -errno.
long start_keeper(void* stack, unsigned long guard, const KeeperPlan* plan);

}  // namespace korvane::process
