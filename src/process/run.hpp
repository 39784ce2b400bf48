#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "process/child.hpp"
#include "process/command.hpp"

namespace korvane::process {

struct RunOptions {
  // None: no limit. A limit too large to be a deadline also means none.
  std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt;
  // Bytes kept per stream; the rest is read, counted in Capture::total and dropped, so a
  // chatty command cannot exhaust memory.
  std::size_t max_capture = std::numeric_limits<std::size_t>::max();
  std::chrono::milliseconds kill_grace = kDefaultKillGrace;
};

struct Capture {
  std::string bytes;        // at most RunOptions::max_capture bytes
  std::uint64_t total = 0;  // every byte the stream carried
};

struct RunOutput {
  pid_t pid = -1;
  ExitStatus status;
  Capture out;
  Capture err;
  // A process the command left running still held its output when the result was taken.
  bool output_held = false;
};

// Runs `command` to completion with stdin from /dev/null, reading stdout and stderr together
// (neither can fill up and block the child). Completes when both pipes are at end of file and
// the child has exited, or, once the child has exited, at most about a second later for output
// still in flight: what holds the output open after that (a background job) runs on, its output
// handed to the keeper (keeper_link.hpp), and the result says so. The time limit applies only
// while the child runs. When it runs out or `stop` fires first, the child is ended with
// everything it started and every process that holds its output (Child::kill_group, with the
// grace), and the result is Error kTimedOut or kStopped carrying the pid; the output read so far
// is dropped.
// Blocks the calling thread; safe to call from several threads at once.
tl::expected<RunOutput, Error> run(const Command& command, const RunOptions& options = {},
                                   std::stop_token stop = {});

// Starts `command` with all three streams on /dev/null in its own process group and returns its
// pid at once. The process is never signalled by us; a background thread reaps it when it
// exits.
tl::expected<pid_t, Error> spawn_detached(const Command& command);

}  // namespace korvane::process
