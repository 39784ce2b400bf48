#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>

#include "process/fd.hpp"

namespace korvane::process {

// Makes the whole program ignore SIGPIPE and SIGXFSZ, so that writing to a pipe whose reader has
// gone (a language server that died, a closed stdout) fails with EPIPE, and writing past the
// file-size limit fails with EFBIG, instead of killing us. The program entry calls it once,
// before any thread starts. Children get both back at their default dispositions when they are
// spawned (see child.hpp).
void ignore_write_signals();

// SIGTERM, SIGINT and SIGHUP turned into a stop request, and SIGCONT counted.
//
// Construct it on the main thread before any other thread starts: it blocks the signals (every
// later thread inherits the mask; children get an empty mask when spawned) and watches for them
// on a thread of its own. One of the three that the program was started with ignored (SIGHUP
// under `nohup`, SIGINT for a background job of a shell without job control) stays ignored. The
// first one to arrive requests stop on `token()`. The owner then winds its work down and calls
// `end_by_signal()`, which ends every process the program started (see end_all_groups) and ends
// the program by the same signal. Should the owner not get there within `fallback`, the watcher
// does it itself, so a run that ignores its stop token still ends. Each SIGCONT (the program
// continued after a stop) moves continued_count(). Without a thread to watch with (a process
// limit), `start_error()` says why and nothing is blocked.
class TerminationSignals {
 public:
  explicit TerminationSignals(std::chrono::milliseconds fallback = std::chrono::seconds(10));
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  // Empty, or why the watcher could not start: the program cannot run then.
  const std::string& start_error() const { return start_error_; }
  // The signal that arrived, 0 while none has.
  int received() const { return received_.load(); }
  // Ends every process the program started and re-raises `received()` with its default action.
  [[noreturn]] void end_by_signal();

 private:
  void watch();

  std::stop_source stop_;
  std::atomic<int> received_{0};
  std::chrono::milliseconds fallback_;
  Fd signal_fd_;
  Fd quit_fd_;
  std::string start_error_;
  std::thread watcher_;
};

// How many times the program has been continued after a stop (SIGSTOP, SIGTSTP), as far as a
// TerminationSignals watches: waits that measure time look at it to leave out the time the
// program spent stopped. Any thread.
std::uint64_t continued_count();

}  // namespace korvane::process
