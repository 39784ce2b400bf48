#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::process {

// The program's own settings in the environment (the database path among them).
inline constexpr std::string_view kOwnSettingsPrefix = "KORVANE_";

// What to start: `program` is looked up in PATH unless it contains a slash; `args` are the
// arguments after argv[0] (argv[0] is the program text). The child inherits our environment,
// with `env` set on top of it (a name given there replaces our value).
struct Command {
  std::string program;
  std::vector<std::string> args = {};
  std::optional<std::filesystem::path> cwd = std::nullopt;  // none: our working directory
  std::vector<std::pair<std::string, std::string>> env = {};
  // Leaves out the inherited variables named kOwnSettingsPrefix...: a command run for the model,
  // or a program a repository names, has no business reading them. `env` still applies.
  bool hide_own_settings = false;
  // Inherited variables left out, by exact name. `env` still applies.
  std::vector<std::string> leave_out = {};
  // Inherited variables left out whose name starts with one of these. `env` still applies.
  std::vector<std::string> leave_out_prefixes = {};
  // Starts the program below a reaper of ours (a child that runs in our memory, so no copy of it is
  // made, and makes only system calls of its own), the child subreaper of all the program starts: a
  // process whose parent dies (a daemon's double fork, `setsid -f`) is handed to the reaper rather
  // than to the program, so that it stays below the command, wherever its group, session or output
  // went, for as long as the started program runs, and is reaped at once when it exits. The program
  // leads its own group and is the Child's pid, so any signal to that pid or group acts on it as in
  // a plain shell; it never holds the subreaper mark. Its zombie is kept until its status is taken,
  // so that pid is not reused meanwhile; then the reaper hands what still runs to the program and
  // exits.
  bool adopt_orphans = false;
};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;    // exited normally with this status
  std::optional<int> signal;  // ended by this signal
};

struct Error {
  enum class Kind {
    kSpawn,     // the child could not be started (`os_error` says why)
    kIo,        // reading a pipe or waiting failed (`os_error` says why)
    kTimedOut,  // the time limit ran out; the child's process group was killed and reaped
    kStopped,   // the stop token fired; the child's process group was killed and reaped
  };
  Kind kind;
  int os_error = 0;
  pid_t pid = -1;           // the child's pid when one was started
  std::string detail = {};  // what could not be done, before the system's error text

  // kSpawn and kIo: the system's error text ("... (os error N)"), after the detail when there is
  // one; otherwise "timed out" or "stopped".
  std::string to_string() const;
};

}  // namespace korvane::process
