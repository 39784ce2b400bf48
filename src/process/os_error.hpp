#pragma once

#include <string>

#include "process/command.hpp"

namespace korvane::process {

// The operating system's text for an errno value as this program shows it to users and the
// model: the system's message followed by the error number, e.g.
// "No such file or directory (os error 2)"; for EMFILE, also the limit that was met ("...: the
// limit on open files is 16"). Thread-safe.
std::string os_error_text(int err);

// For a start refused with EAGAIN: which limits on processes are finite, as ": the limit on
// processes was reached (pids.max 16 of cgroup /x, RLIMIT_NPROC 8)"; empty when none is.
std::string process_limit_text();

// How a process ended, as "exit status: 1" or "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

}  // namespace korvane::process
