// A command's reaper (see reaper.hpp), run in a child that shares our memory. Built without the
// C library's calls, the stack protector and the sanitizers: our threads run beside it in the
// same memory, and all of those keep state there (errno, the canary, the sanitizers' thread
// records) that belongs to the thread that started it. Only system calls, made here; nothing
// here allocates, and the compiler may call nothing (a test reads the object's symbols).
#include "process/reaper.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "process/path_search.hpp"

extern "C" long korvane_clone_sharing_memory(void* stack_top, void (*start)(void*), void* argument,
                                             unsigned long flags);

namespace korvane::process {
namespace {

constexpr int kChannel = 3;
constexpr int kFirstFree = kChannel + 1;
constexpr long kSigsetSize = 8;

#if defined(__x86_64__)
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
#error "a command's reaper makes its system calls itself: x86-64 and AArch64 only"
#endif

template <typename... Args>
long call(long number, Args... args) {
  return sys(number, (long)args...);
}

// A failed call's errno, or 0.
int error_of(long result) { return result < 0 && result > -4096 ? static_cast<int>(-result) : 0; }

[[noreturn]] void exit_now(int code) {
  for (;;) call(__NR_exit_group, code);
}

// The kernel's own layout, which glibc's struct sigaction is not.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// Objects are built field by field and never copied whole: a compiler may make a zeroed or copied
// aggregate a call to memset or memcpy, which this object must not make.
constexpr KernelSigaction kDefaultAction = {nullptr, 0, nullptr, 0};
constexpr timespec kTick = {0, 100 * 1000 * 1000};
constexpr uint64_t kNoSignals = 0;

void write_all(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const long n = call(__NR_write, fd, bytes, size);
    if (n == -EINTR) continue;
    if (n <= 0) return;  // the program is gone; nobody is left to tell
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

long read_some(int fd, void* buffer, size_t size) {
  for (;;) {
    const long n = call(__NR_read, fd, buffer, size);
    if (n != -EINTR) return n;
  }
}

long wait_id(int which, pid_t pid, siginfo_t* info, int options) {
  // With WNOHANG and nothing to report, the pid tells so.
  info->si_pid = 0;
  return call(__NR_waitid, which, pid, info, options, nullptr);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (call(__NR_wait4, pid, &status, 0, nullptr) == -EINTR) {
  }
  return status;
}

// Whether a child still runs; reaps those that have exited.
bool reap_exited() {
  for (;;) {
    siginfo_t info;
    const long rc = wait_id(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == -EINTR) continue;
    if (rc != 0) return false;  // no children at all
    if (info.si_pid == 0) return true;
    siginfo_t reaped;
    wait_id(P_PID, info.si_pid, &reaped, WEXITED | WNOHANG);
  }
}

// Reaps `pid` if it has exited; whether it still runs.
bool still_runs(pid_t pid) {
  siginfo_t info;
  return wait_id(P_PID, pid, &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0;
}

// Our children's list, /proc/self/task/{our pid}/children (single-threaded: our only task is
// ourselves), opened; or -errno.
long open_children() {
  char path[64];
  size_t at = 0;
  for (const char* head = "/proc/self/task/"; *head != '\0'; ++head) path[at++] = *head;
  char digits[16];
  size_t count = 0;
  for (long pid = call(__NR_getpid); pid > 0 || count == 0; pid /= 10) {
    digits[count++] = static_cast<char>('0' + pid % 10);
  }
  while (count > 0) path[at++] = digits[--count];
  for (const char* tail = "/children"; *tail != '\0'; ++tail) path[at++] = *tail;
  path[at] = '\0';
  return call(__NR_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
}

// Calls `each` with every child of ours but `shell`; false when the list cannot be read.
template <typename Each>
bool for_each_child(pid_t shell, Each each) {
  const long fd = open_children();
  if (fd < 0) return false;
  char buffer[4096];
  pid_t pid = 0;
  for (;;) {
    const long n = read_some(static_cast<int>(fd), buffer, sizeof buffer);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
        continue;
      }
      if (pid > 0 && pid != shell) each(pid);
      pid = 0;
    }
  }
  if (pid > 0 && pid != shell) each(pid);
  call(__NR_close, fd);
  return true;
}

// With the shell's zombie held, exited children queue behind it: each of our children is
// looked at by pid. The list is short (what the command left), and read only in the moments
// between the shell's end and the program taking its status.
bool reap_around(pid_t shell) {
  bool running = false;
  for_each_child(shell, [&running](pid_t pid) {
    if (still_runs(pid)) running = true;
  });
  return running;
}

struct ShellStart {
  char* const* paths;
  int path_count;
  char* const* argv;
  char* const* envp;
  bool children_ignored;
  const KernelSigaction* children;
  // Set by the child: it reached its exec; and the error when no exec succeeded. We read them
  // once it has exec'd or is gone.
  volatile int reached_exec;
  volatile int error;
};

[[noreturn]] void start_shell(void* argument) {
  auto& start = *static_cast<ShellStart*>(argument);
  // A terminal job's shell leads its own group, here in a session of its own: without a
  // controlling terminal, a command that asks the terminal (a password prompt) fails at once
  // instead of being stopped until its time runs out. No program of the command holds our mark.
  if (call(__NR_setsid) < 0) call(__NR_setpgid, 0, 0);
  call(__NR_prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  if (start.children_ignored)
    call(__NR_rt_sigaction, SIGCHLD, start.children, nullptr, kSigsetSize);
  call(__NR_rt_sigprocmask, SIG_SETMASK, &kNoSignals, nullptr, kSigsetSize);
  start.reached_exec = 1;
  PathSearch search;
  for (int i = 0; i < start.path_count; ++i) {
    if (!search.goes_on(error_of(call(__NR_execve, start.paths[i], start.argv, start.envp)))) {
      break;
    }
  }
  start.error = search.result();
  exit_now(127);
}

// Our handlers would run here on a thread's state that is not ours: every signal we handle goes
// back to its default, as an exec would do, with SIGPIPE and SIGXFSZ, which we ignore.
void reset_signals() {
  for (int sig = 1; sig <= 64; ++sig) {
    KernelSigaction current;
    if (call(__NR_rt_sigaction, sig, nullptr, &current, kSigsetSize) != 0) continue;
    const bool handled = (current.flags & SA_SIGINFO) != 0 ||
                         reinterpret_cast<uintptr_t>(current.handler) > 1;  // SIG_DFL 0, SIG_IGN 1
    if (handled || sig == SIGPIPE || sig == SIGXFSZ) {
      call(__NR_rt_sigaction, sig, &kDefaultAction, nullptr, kSigsetSize);
    }
  }
}

bool kept(int fd, const int* keep, int count) {
  for (int i = 0; i < count; ++i) {
    if (keep[i] == fd) return true;
  }
  return false;
}

// Closes every descriptor but those of `keep` (sorted): our copy of the program's table holds
// them all.
bool close_all_but(const int* keep, int count) {
  unsigned int from = 0;
  bool ranges = true;
  for (int i = 0; i <= count && ranges; ++i) {
    const unsigned int to = i < count ? static_cast<unsigned int>(keep[i]) : ~0U;
    if (to > from) ranges = call(__NR_close_range, from, to - 1, 0) == 0;
    if (i < count) from = static_cast<unsigned int>(keep[i]) + 1;
  }
  if (ranges) return true;
  // A kernel without close_range: our folder of descriptors, walked.
  const long dir = call(__NR_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[2048];
  for (;;) {
    const long n = call(__NR_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      long fd = 0;
      const char* name = entry->d_name;
      if (*name < '0' || *name > '9') continue;
      for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + (*name - '0');
      if (fd != dir && !kept(static_cast<int>(fd), keep, count)) call(__NR_close, fd);
    }
  }
  call(__NR_close, dir);
  return true;
}

// Moves `fd` above the places 0 to kChannel when it sits in one that is not `target`: every other
// descriptor is closed by then, so this needs no room a plain start would not.
long out_of_the_way(long fd, int target) {
  if (fd < 0 || fd > kChannel || fd == target) return fd;
  const long moved = call(__NR_fcntl, fd, F_DUPFD_CLOEXEC, kFirstFree);
  if (moved >= 0) call(__NR_close, fd);
  return moved;
}

// Puts `fd` at `target`, with close-on-exec as `cloexec` says, and closes the old place.
int place(long fd, int target, bool cloexec) {
  if (fd < 0) return error_of(fd);
  if (fd == target) {
    const long rc = call(__NR_fcntl, fd, F_SETFD, cloexec ? FD_CLOEXEC : 0);
    return rc < 0 ? error_of(rc) : 0;
  }
  const long placed = call(__NR_dup3, fd, target, cloexec ? O_CLOEXEC : 0);
  if (placed != target) return placed < 0 ? error_of(placed) : EBADF;
  call(__NR_close, fd);
  return 0;
}

// The shell's streams at 0-2, the channel at kChannel, nothing else of the program's, our own
// group, its descriptor limit and folder. What the shell must not have is closed first and the
// rest placed onto its places, so that a command needs no more free descriptors than a plain
// start. `channel` is where a failure is told. 0, or the errno of what failed.
int prepare(const ReaperPlan& plan, int& channel) {
  reset_signals();
  int keep[4];
  int count = 0;
  keep[count++] = plan.channel;
  for (int target = 0; target < 3; ++target) {
    const ReaperPlan::Stdio& stream = plan.streams[target];
    if (stream.how == ReaperPlan::Stream::kPipe) keep[count++] = stream.fd;
    if (stream.how == ReaperPlan::Stream::kInherit) keep[count++] = target;
  }
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      const int lower = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = lower;
    }
  }
  if (!close_all_but(keep, count)) return EMFILE;
  long sources[3] = {-1, -1, -1};
  for (int target = 0; target < 3; ++target) {
    if (plan.streams[target].how == ReaperPlan::Stream::kPipe) {
      sources[target] = plan.streams[target].fd;
    }
  }
  // Out of the way first: any of them may sit where another goes.
  const long moved_channel = out_of_the_way(plan.channel, kChannel);
  if (moved_channel < 0) return error_of(moved_channel);
  channel = static_cast<int>(moved_channel);
  for (int target = 0; target < 3; ++target) {
    sources[target] = out_of_the_way(sources[target], target);
    if (plan.streams[target].how == ReaperPlan::Stream::kPipe && sources[target] < 0) {
      return error_of(sources[target]);
    }
  }
  if (const int error = place(channel, kChannel, true); error != 0) return error;
  channel = kChannel;
  for (int target = 0; target < 3; ++target) {
    if (sources[target] < 0) continue;
    if (const int error = place(sources[target], target, false); error != 0) return error;
  }
  // What is left open at 0-2 is only the streams' places: /dev/null takes the lowest of them.
  for (int target = 0; target < 3; ++target) {
    if (plan.streams[target].how != ReaperPlan::Stream::kNull) continue;
    const long null = call(__NR_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (const int error = place(null, target, false); error != 0) return error;
  }
  if (plan.set_descriptor_limit) {
    const long rc = call(__NR_prlimit64, 0, RLIMIT_NOFILE, plan.descriptor_limit, nullptr);
    if (rc != 0) return error_of(rc);
  }
  if (plan.cwd != nullptr) {
    const long rc = call(__NR_chdir, plan.cwd);
    if (rc != 0) return error_of(rc);
  }
  const long rc = call(__NR_setpgid, 0, 0);
  return rc != 0 ? error_of(rc) : 0;
}

// `sig` to the shell's group (while the shell's zombie is ours, its id is the group's; 0 once it
// is reaped), and to each child of ours (what we adopted) and the group it leads; SIGCONT after
// it, so that a stopped process takes it.
void signal_all(pid_t shell, int sig) {
  if (shell > 0) call(__NR_kill, -shell, sig);
  for_each_child(shell, [sig](pid_t pid) {
    call(__NR_kill, pid, sig);
    // A group with our child's id is its own: the id cannot be another's while it lives.
    call(__NR_kill, -pid, sig);
  });
  if (sig != SIGKILL) {
    if (shell > 0) call(__NR_kill, -shell, SIGCONT);
    for_each_child(shell, [](pid_t pid) { call(__NR_kill, pid, SIGCONT); });
  }
}

// Whether the shell runs; its zombie is kept, so that its pid and group id stay its own. 0: the
// shell is reaped already.
bool shell_runs(pid_t shell) {
  if (shell <= 0) return false;
  siginfo_t info;
  return wait_id(P_PID, shell, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Waits up to `ms` for the shell and our other children to exit (`child_exits`, or a tick
// without it), reaping all but the shell. Whether any of them still runs.
bool wait_and_reap(pid_t shell, long child_exits, long ms) {
  for (long waited = 0;;) {
    if (!reap_around(shell) && !shell_runs(shell)) return false;
    if (waited >= ms) return true;
    pollfd ready;
    ready.fd = static_cast<int>(child_exits);
    ready.events = POLLIN;
    ready.revents = 0;
    timespec wait;
    const long step = ms - waited < 100 ? ms - waited : 100;
    wait.tv_sec = 0;
    wait.tv_nsec = step * 1000 * 1000;
    call(__NR_ppoll, &ready, child_exits < 0 ? 0 : 1, &wait, nullptr, kSigsetSize);
    if (child_exits >= 0) {
      signalfd_siginfo info;
      while (read_some(static_cast<int>(child_exits), &info, sizeof info) > 0) {
      }
    }
    waited += step;
  }
}

// The program is gone: nobody will take the status or end the command. Everything of the command
// ends as at the end of a run: SIGTERM, up to `grace_ms`, then SIGKILL pass after pass (what a
// killed process leaves comes to us), and all is reaped. A process that outlasts a few seconds of
// that (stuck in the kernel) is left.
void end_everything(pid_t shell, long child_exits, long grace_ms) {
  signal_all(shell, SIGTERM);
  if (wait_and_reap(shell, child_exits, grace_ms)) {
    for (int pass = 0; pass < 50; ++pass) {
      signal_all(shell, SIGKILL);
      if (!wait_and_reap(shell, child_exits, 100)) break;
    }
  }
  if (shell > 0 && !shell_runs(shell)) wait_for(shell);
}

// Whether the program is gone: `channel` is at its end (or broken). Nothing more is read from it
// once the program let us go.
bool program_gone(int channel) {
  char word = 0;
  const long n = read_some(channel, &word, 1);
  return n <= 0 && n != -EAGAIN;
}

// The shell is reaped and the program has let us go, but what the command left still runs (a
// background job, a daemon): we stay its subreaper, reaping it as it exits, so that it ends when
// the program dies however it dies; the program's own end of the run ends it too. We exit once
// nothing of ours runs.
int linger(long child_exits, long grace_ms) {
  while (reap_exited()) {
    pollfd fds[2];
    fds[0].fd = static_cast<int>(child_exits);
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = kChannel;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    const long ready =
        call(__NR_ppoll, fds, 2, child_exits < 0 ? &kTick : nullptr, nullptr, kSigsetSize);
    if (ready < 0 && ready != -EINTR) return 0;
    if (ready > 0 && fds[0].revents != 0) {
      signalfd_siginfo info;
      while (read_some(static_cast<int>(child_exits), &info, sizeof info) > 0) {
      }
    }
    if (ready > 0 && fds[1].revents != 0 && program_gone(kChannel)) {
      end_everything(0, child_exits, grace_ms);
      return 0;
    }
  }
  return 0;
}

int run(const ReaperPlan& plan, char* shell_stack_top) {
  // Without it the command still runs; its orphans then go to the program, as anyone's do.
  call(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // Started with every signal blocked; they stay so, and child exits come through a signalfd.
  // Children ignored would be reaped by the kernel, the shell's status lost with them; the
  // shell gets the disposition back.
  KernelSigaction children;
  children.handler = nullptr;
  call(__NR_rt_sigaction, SIGCHLD, nullptr, &children, kSigsetSize);
  const bool children_ignored = reinterpret_cast<uintptr_t>(children.handler) == 1;  // SIG_IGN
  if (children_ignored) call(__NR_rt_sigaction, SIGCHLD, &kDefaultAction, nullptr, kSigsetSize);
  const uint64_t exits = uint64_t{1} << (SIGCHLD - 1);
  const long child_exits =
      call(__NR_signalfd4, -1, &exits, kSigsetSize, SFD_CLOEXEC | SFD_NONBLOCK);

  ShellStart start;
  start.paths = plan.paths;
  start.path_count = plan.path_count;
  start.argv = plan.argv;
  start.envp = plan.envp;
  start.children_ignored = children_ignored;
  start.children = &children;
  start.reached_exec = 0;
  start.error = 0;
  // clone as vfork does: we wait until the shell has exec'd or exited.
  const long shell = korvane_clone_sharing_memory(shell_stack_top, &start_shell, &start,
                                                  CLONE_VM | CLONE_VFORK | SIGCHLD);
  if (shell < 0) {
    const int error = error_of(shell);
    write_all(kChannel, &error, sizeof error);
    return 127;
  }
  if (start.reached_exec == 0 || start.error != 0) {
    // It died before its exec (its stack, a signal), or no exec succeeded.
    const int status = wait_for(static_cast<pid_t>(shell));
    int error = start.error;
    if (start.reached_exec == 0) error = WIFSIGNALED(status) ? -WTERMSIG(status) : ECHILD;
    write_all(kChannel, &error, sizeof error);
    return 127;
  }
  const int started = 0;
  const int shell_pid = static_cast<int>(shell);
  // On our own stack before the record that lets the program go on: its frame, where `plan`
  // lives, is then reused or gone.
  const long grace_ms = plan.grace_ms;
  write_all(kChannel, &started, sizeof started);
  write_all(kChannel, &shell_pid, sizeof shell_pid);
  // From here on `plan` may be gone. Whoever holds the command's streams is the command's.
  for (int fd = 0; fd <= 2; ++fd) call(__NR_close, fd);

  bool shell_ended = false;
  bool released = false;
  for (;;) {
    if (!shell_ended) {
      // Orphans handed to us are reaped at once; the shell's own exit is only looked at.
      for (;;) {
        siginfo_t info;
        const long rc = wait_id(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == -EINTR) continue;
        if (rc != 0 || info.si_pid == 0) break;
        if (info.si_pid == shell_pid) {
          // As waitpid would give it.
          const int status = info.si_code == CLD_EXITED
                                 ? (info.si_status & 0xff) << 8
                                 : info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
          write_all(kChannel, &status, sizeof status);
          shell_ended = true;
          break;
        }
        siginfo_t reaped;
        wait_id(P_PID, info.si_pid, &reaped, WEXITED | WNOHANG);
      }
    }
    if (shell_ended) {
      reap_around(shell_pid);
      if (released) break;
    }
    pollfd fds[2];
    fds[0].fd = static_cast<int>(child_exits);
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = released ? -1 : kChannel;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    // Without a signalfd, a look every 100 ms.
    const long ready =
        call(__NR_ppoll, fds, 2, child_exits < 0 ? &kTick : nullptr, nullptr, kSigsetSize);
    if (ready < 0 && ready != -EINTR) break;
    if (ready > 0 && fds[0].revents != 0) {
      signalfd_siginfo info;
      while (read_some(static_cast<int>(child_exits), &info, sizeof info) > 0) {
      }
    }
    if (ready > 0 && fds[1].revents != 0) {
      char word = 0;
      if (read_some(kChannel, &word, 1) == 1 && word == kReleaseReaper) {
        released = true;
      } else {
        // End of file (or a broken socket) with no word: the program is gone.
        end_everything(shell_pid, child_exits, grace_ms);
        return 0;
      }
    }
  }
  wait_for(shell_pid);
  const char left = reap_exited() ? 1 : 0;
  write_all(kChannel, &left, 1);
  if (left == 0) return 0;
  // Only end of file may come from the program now: reading it must not wait.
  call(__NR_fcntl, kChannel, F_SETFL, O_NONBLOCK);
  return linger(child_exits, grace_ms);
}

// What the reaper starts with, at the top of its stack.
struct ReaperStart {
  const ReaperPlan* plan;
  char* shell_stack_top;
};

[[noreturn]] void reaper_main(void* argument) {
  const ReaperStart& start = *static_cast<const ReaperStart*>(argument);
  // `ps` and `top` tell it from the program, whose memory and command line it shows.
  call(__NR_prctl, PR_SET_NAME, "korvane-reaper", 0, 0, 0);
  int channel = start.plan->channel;
  const int error = prepare(*start.plan, channel);
  if (error != 0) {
    write_all(channel, &error, sizeof error);
    exit_now(127);
  }
  exit_now(run(*start.plan, start.shell_stack_top));
}

}  // namespace

long start_reaper(void* stack, const ReaperStack& layout, const ReaperPlan* plan) {
  // From the foot: the caller's guard, the shell's part (the shell runs while the reaper waits),
  // the reaper's own.
  char* const bottom = static_cast<char*>(stack);
  auto* start = reinterpret_cast<ReaperStart*>(bottom + layout.size() - 64);
  start->plan = plan;
  start->shell_stack_top = bottom + layout.guard + layout.shell;
  // Not CLONE_THREAD: a process of its own, our child, that outlives the thread that started it.
  return korvane_clone_sharing_memory(start, &reaper_main, start, CLONE_VM | SIGCHLD);
}

}  // namespace korvane::process

// clone(flags, stack_top): the child calls start(argument) on the new stack and must not return
// (should it, it exits with 127); it must not come back through this function's frame either,
// hence assembly. The caller gets the child's pid, or -errno.
#if defined(__x86_64__)
__asm__(
    ".text\n.global korvane_clone_sharing_memory\n.hidden korvane_clone_sharing_memory\n"
    ".type korvane_clone_sharing_memory, @function\nkorvane_clone_sharing_memory:\n"
    "  mov %rsi, %r8\n"
    "  mov %rdx, %r9\n"
    "  mov %rdi, %rsi\n"
    "  mov %rcx, %rdi\n"
    "  xor %edx, %edx\n"
    "  xor %r10d, %r10d\n"
    "  mov $56, %eax\n"
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jnz 1f\n"
    "  xor %ebp, %ebp\n"
    "  mov %r9, %rdi\n"
    "  call *%r8\n"
    "  mov $127, %edi\n"
    "  mov $231, %eax\n"
    "  syscall\n"
    "1:\n"
    "  ret\n");
#else
__asm__(
    ".text\n.global korvane_clone_sharing_memory\n.hidden korvane_clone_sharing_memory\n"
    ".type korvane_clone_sharing_memory, %function\nkorvane_clone_sharing_memory:\n"
    "  mov x9, x1\n"
    "  mov x10, x2\n"
    "  mov x1, x0\n"
    "  mov x0, x3\n"
    "  mov x2, #0\n"
    "  mov x3, #0\n"
    "  mov x4, #0\n"
    "  mov x8, #220\n"
    "  svc #0\n"
    "  cbnz x0, 1f\n"
    "  mov x29, #0\n"
    "  mov x0, x10\n"
    "  blr x9\n"
    "  mov x0, #127\n"
    "  mov x8, #94\n"
    "  svc #0\n"
    "1:\n"
    "  ret\n");
#endif
