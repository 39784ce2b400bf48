#pragma once

// A command's reaper: a process that runs in our own memory, beside our threads, and makes only
// system calls of its own (reaper.cpp is built without the C library's calls, the stack
// protector and the sanitizers, which would share our threads' state). It takes the child
// subreaper mark, so that whatever the command starts and orphans (a daemon's double fork,
// `setsid -f`) is handed to it rather than to us, reaps those orphans as they exit, and starts the
// shell as the leader of a process group and a session of its own. No copy of our memory is made,
// and nothing is exec'd but the shell. The keeper (keeper.hpp) starts it, on our behalf, so it
// is the keeper's child. It names itself "korvane-reaper".
//
// It speaks with the program over one socket. Records from it, each an int: 0 once the shell
// runs followed by its pid, or the errno of a failed start, or minus the signal that killed the
// shell before its exec (the reaper then exits); then the shell's raw wait status once it has
// exited; then, once the program has sent kReleaseReaper (it has the status, or wants none), one
// byte, 1 when processes of the command still run and 0 otherwise, and the reaper exits. It keeps
// the shell's zombie until then, so its pid is not reused meanwhile. What still runs then falls
// to the keeper (keeper.hpp), which starts every reaper. End of file on the socket before
// kReleaseReaper means the program is gone (killed, crashed): the reaper then ends the shell's
// group and everything it adopted, as the end of a run would (SIGTERM, SIGKILL after `grace_ms`,
// pass after pass), reaps them and exits, so that nothing of the run, the program's memory
// included, outlives the program. Everything it needs after the first record is on its own
// stack. The end of the socket on the program's side, once the reaper has exited, is the sign
// that its stack is free again.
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
  int channel;                   // the reaper's end of the socket to the program
  // Between SIGTERM and SIGKILL when the program is gone.
  long grace_ms;
  // The files execve is tried on in turn (a PATH search), and the shell's arguments and
  // environment. Read only until the first record is written.
  char* const* paths;
  int path_count;
  char* const* argv;
  char* const* envp;
};

// What the program sends once the shell's status is its own (or nobody will take it).
inline constexpr char kReleaseReaper = 'r';

// A reaper's stack, from its foot: a guard page, the shell's part (its frames until it execs,
// while the reaper waits), then the reaper's own.
struct ReaperStack {
  unsigned long guard;
  unsigned long shell;
  unsigned long own;
  unsigned long size() const { return guard + shell + own; }
};

// The room each part needs above it.
inline constexpr unsigned long kReaperStackPart = 64 * 1024;

// The layout for a page size: the guard one page, each part the larger of kReaperStackPart and
// a page.
inline ReaperStack reaper_stack_for(unsigned long page_size) {
  const unsigned long part = page_size > kReaperStackPart ? page_size : kReaperStackPart;
  return ReaperStack{page_size, part, part};
}

// Starts a reaper on the stack whose lowest byte is `stack` (laid out as `layout`, the guard
// already in place, kept until the reaper is reaped), with every signal blocked in the calling
// thread. `plan` is read until the first record arrives on the socket. The reaper's pid, or
// -errno.
// Called by the keeper, whose object may reach nothing through the global offset table.
__attribute__((visibility("hidden"))) long start_reaper(void* stack, const ReaperStack& layout,
                                                        const ReaperPlan* plan);

}  // namespace korvane::process
