#pragma once

// A command's reaper: a child of ours that runs in our own memory, beside our threads, and makes
// only system calls of its own (reaper.cpp is built without the C library's calls, the stack
// protector and the sanitizers, which would share our threads' state). It takes the child
// subreaper mark, so that whatever the command starts and orphans (a daemon's double fork,
// `setsid -f`) is handed to it rather than to us, reaps those orphans as they exit, and starts the
// shell as the leader of a process group of its own. No copy of our memory is made, and nothing
// is exec'd but the shell.
//
// Records on the report pipe, each an int: 0 once the shell runs followed by its pid, or the
// errno of a failed start (the reaper then exits); then the shell's raw wait status once it has
// exited; then, once the control pipe has given a byte or end of file (we have the status), one
// byte, 1 when processes of the command still run (they pass to us as the reaper exits) and 0
// otherwise. The reaper keeps the shell's zombie until then, so its pid is not reused meanwhile.
//
// Only constants and plain types here: reaper.cpp includes no C++ library.
#include <stdint.h>
#include <sys/types.h>

namespace korvane::process {

struct ReaperPlan {
  enum class Stream : int { kNull, kPipe, kInherit };
  struct Stdio {
    Stream how;
    int fd;  // kPipe: the child's end
  };
  Stdio streams[3];  // stdin, stdout, stderr
  const char* cwd;   // null: ours
  // The descriptor limit the shell gets, when it differs from ours.
  bool set_descriptor_limit;
  uint64_t descriptor_limit[2];  // soft, hard
  int report;                    // write end of the report pipe
  int control;                   // read end of the control pipe
  // The files execve is tried on in turn (a PATH search), and the shell's arguments and
  // environment. Read only until the first record is written.
  char* const* paths;
  int path_count;
  char* const* argv;
  char* const* envp;
};

// What a reaper's stack must hold: its own frames and, below them, the shell's until it execs.
inline constexpr unsigned long kReaperStackSize = 128 * 1024;

// Starts a reaper on the stack whose lowest byte is `stack` (kReaperStackSize bytes, kept until
// the reaper is reaped), with every signal blocked in the calling thread. `plan` is read until
// the first record arrives on its report pipe. The reaper's pid, or -errno.
long start_reaper(void* stack, const ReaperPlan* plan);

}  // namespace korvane::process
