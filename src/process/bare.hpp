// System calls made without the C library, and the steps built on them that a command's reaper
// (reaper.cpp) and the keeper (keeper.cpp) share. Both run in our memory beside our threads and
// are built without the C library, the stack protector and the sanitizers (see reaper.cpp); only
// they include this. Nothing here allocates, and the compiler may call nothing.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

extern "C" long korvane_clone_sharing_memory(void* stack_top, void (*start)(void*), void* argument,
                                             unsigned long flags);

// Internal to each object that includes it: nothing here is reached through the global offset
// table, which is not ours to read.
namespace korvane::process::bare {
namespace {

inline constexpr long kSigsetSize = 8;

#if defined(__x86_64__)
inline long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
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
inline long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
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
inline long call(long number, Args... args) {
  return sys(number, (long)args...);
}

// A failed call's errno, or 0.
inline int error_of(long result) {
  return result < 0 && result > -4096 ? static_cast<int>(-result) : 0;
}

[[noreturn]] inline void exit_now(int code) {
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
inline constexpr KernelSigaction kDefaultAction = {nullptr, 0, nullptr, 0};
inline constexpr timespec kTick = {0, 100 * 1000 * 1000};
inline constexpr uint64_t kNoSignals = 0;

inline void write_all(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const long n = call(__NR_write, fd, bytes, size);
    if (n == -EINTR) continue;
    if (n <= 0) return;  // the program is gone; nobody is left to tell
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

inline long read_some(int fd, void* buffer, size_t size) {
  for (;;) {
    const long n = call(__NR_read, fd, buffer, size);
    if (n != -EINTR) return n;
  }
}

inline long wait_id(int which, pid_t pid, siginfo_t* info, int options) {
  // With WNOHANG and nothing to report, the pid tells so.
  info->si_pid = 0;
  return call(__NR_waitid, which, pid, info, options, nullptr);
}

inline int wait_for(pid_t pid) {
  int status = 0;
  while (call(__NR_wait4, pid, &status, 0, nullptr) == -EINTR) {
  }
  return status;
}

// Whether a child still runs; reaps those that have exited.
inline bool reap_exited() {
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
inline bool still_runs(pid_t pid) {
  siginfo_t info;
  return wait_id(P_PID, pid, &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0;
}

// Our children's list, /proc/self/task/{our pid}/children (single-threaded: our only task is
// ourselves), opened; or -errno.
inline long open_children() {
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
inline bool for_each_child(pid_t shell, Each each) {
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
inline bool reap_around(pid_t shell) {
  bool running = false;
  for_each_child(shell, [&running](pid_t pid) {
    if (still_runs(pid)) running = true;
  });
  return running;
}

// Our handlers would run here on a thread's state that is not ours: every signal we handle goes
// back to its default, as an exec would do, with SIGPIPE and SIGXFSZ, which we ignore.
inline void reset_signals() {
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

inline bool kept(int fd, const int* keep, int count) {
  for (int i = 0; i < count; ++i) {
    if (keep[i] == fd) return true;
  }
  return false;
}

// Closes every descriptor but those of `keep` (sorted): our copy of the program's table holds
// them all.
inline bool close_all_but(const int* keep, int count) {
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

// `sig` to the shell's group (while the shell's zombie is ours, its id is the group's; 0 once it
// is reaped), and to each child of ours (what we adopted) and the group it leads; SIGCONT after
// it, so that a stopped process takes it.
inline void signal_all(pid_t shell, int sig) {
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
inline bool shell_runs(pid_t shell) {
  if (shell <= 0) return false;
  siginfo_t info;
  return wait_id(P_PID, shell, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Waits up to `ms` for the shell and our other children to exit (`child_exits`, or a tick
// without it), reaping all but the shell. Whether any of them still runs.
inline bool wait_and_reap(pid_t shell, long child_exits, long ms) {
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
inline void end_everything(pid_t shell, long child_exits, long grace_ms) {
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
inline bool program_gone(int channel) {
  char word = 0;
  const long n = read_some(channel, &word, 1);
  return n <= 0 && n != -EAGAIN;
}

// Reads away what the signalfd of child exits holds.
inline void drain_exits(long child_exits) {
  if (child_exits < 0) return;
  signalfd_siginfo info;
  while (read_some(static_cast<int>(child_exits), &info, sizeof info) > 0) {
  }
}

// Child exits through a signalfd (every signal is blocked here), with SIGCHLD at its default:
// ignored, the kernel would reap our children itself. The signalfd, or -errno; `children` gets the
// disposition found.
inline long watch_child_exits(KernelSigaction& children) {
  children.handler = nullptr;
  call(__NR_rt_sigaction, SIGCHLD, nullptr, &children, kSigsetSize);
  if (reinterpret_cast<uintptr_t>(children.handler) == 1) {  // SIG_IGN
    call(__NR_rt_sigaction, SIGCHLD, &kDefaultAction, nullptr, kSigsetSize);
  }
  const uint64_t exits = uint64_t{1} << (SIGCHLD - 1);
  return call(__NR_signalfd4, -1, &exits, kSigsetSize, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace
}  // namespace korvane::process::bare
