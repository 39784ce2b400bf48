#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <tl/expected.hpp>

#include "process/command.hpp"
#include "process/fd.hpp"

namespace korvane::process {

// Where one of the child's standard streams goes.
enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Child holds
  kInherit,  // our own stream
};

struct StdioSetup {
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
};

// How long a group gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kDefaultKillGrace{500};

// The error a start that failed stands for: an errno, or, from a command's reaper, minus the
// signal that killed the shell before its exec ("the command's shell was killed by signal 11
// (SIGSEGV) before it could run the program").
Error start_error_of(int record);

// One child process, the only way this program starts processes.
//
// With Command::adopt_orphans the child is a command's shell, started by a reaper of ours
// (reaper.hpp); pid() is the shell's.
//
// Every child starts as the leader of its own process group and session (so with no controlling
// terminal), with SIGPIPE and SIGXFSZ at their
// default dispositions and an empty signal mask; a program, argument or folder text holding a NUL
// byte is refused with EINVAL; our pipe ends are close-on-exec, so no other child
// inherits them. The Child reaps its process by pid and never another one's child. Until it is
// reaped the leader stays a zombie at worst, which pins the group id, so signals to the group can
// never reach an unrelated process.
//
// Dropping a Child that has not been reaped kills its whole group with SIGKILL and reaps it
// (use detach() to let a process outlive its owner). Threads: read_stdout() may run on one
// reader thread while the owner writes stdin, waits or kills; the owner must join that reader
// before the Child is destroyed (after kill_group() the reader sees end of file).
class Child {
 public:
  static tl::expected<Child, Error> spawn(const Command& command, StdioSetup stdio);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Pipe ends, valid only for streams set up as Stdio::kPipe. run() reads them directly.
  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }

  // Writes all of `bytes` to the child's stdin, blocking. A child that has gone gives EPIPE.
  tl::expected<void, Error> write_stdin(std::string_view bytes);
  void close_stdin() { in_.reset(); }
  // Blocks until some bytes of stdout arrive; 0 means end of file.
  tl::expected<std::size_t, Error> read_stdout(std::span<char> buffer);

  // The exit status once the leader has exited, without blocking; the process is not reaped
  // yet (see reap()).
  std::optional<ExitStatus> poll_exit();
  // Waits until the leader exits, `deadline` passes or `stop` fires; none in the latter cases.
  // Does not reap.
  std::optional<ExitStatus> wait_exit(std::optional<std::chrono::steady_clock::time_point> deadline,
                                      std::stop_token stop = {});
  // Waits for the leader (blocking) and reaps it. Idempotent.
  ExitStatus reap();

  // Ends the leader and everything it started: SIGTERM to the whole group, to every process
  // below the leader (found before it dies, whatever group or session they moved to; with
  // Command::adopt_orphans, the orphans it adopted among them) and to every process below the
  // program that holds the child's output pipes still open on our side, with all they started;
  // up to `grace` for them to exit (less once all have); then a look again and SIGKILL to what is
  // left, pass after pass until a look finds nothing new. Reaps the leader; the orphans are left
  // to the subreaper's reaping.
  ExitStatus kill_group(std::chrono::milliseconds grace = kDefaultKillGrace);

  // Lets the process run on without an owner: it is neither killed nor waited for here; a
  // background thread reaps it whenever it exits (when no thread can be started, it runs on
  // unwatched until the program ends). The pipes are closed.
  void detach();

  // Becomes readable when the leader exits: the pidfd (-1 when the kernel has none), or for a
  // command's shell what its reaper reports.
  int exit_fd() const { return reaper_ > 0 ? reaper_channel_.get() : pidfd_.get(); }

 private:
  Child() = default;
  void release();
  std::optional<ExitStatus> shell_status(bool block);
  bool reaper_lives() const;

  pid_t pid_ = -1;  // with Command::adopt_orphans the shell's, below the reaper
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  Fd pidfd_;
  // With Command::adopt_orphans: the reaper (the keeper's child), and our end of the socket over
  // which it reports (the shell's pid, its status, then whether processes were left) and we let
  // it go; the socket's end tells that it has exited.
  pid_t reaper_ = -1;
  void* reaper_stack_ = nullptr;  // in use until the reaper is reaped
  Fd reaper_channel_;
  Fd in_, out_, err_;
};

}  // namespace korvane::process
