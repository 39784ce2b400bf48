// korvane-reaper: runs one command's shell for korvane-swe, as an init process does in a
// container. The program starts it (vfork and exec, so no copy of the program is made per
// command); it takes the child subreaper mark, so that whatever the command starts and orphans
// (a daemon's double fork, `setsid -f`) is handed here rather than to the program, reaps those
// orphans as they exit, and starts the shell as the leader of a process group of its own. The
// pid the program gives out for the command is the shell's: any signal to it acts on the shell
// as in a plain shell, and the shell's zombie is kept until the program has taken its status, so
// that pid is never reused while the program may still signal it.
//
//   korvane-reaper REPORT_FD CONTROL_FD PATH_COUNT PATH... -- ARGV...
//
// PATH... are the files execve is tried on in turn (the program's PATH search), ARGV the shell's
// arguments. Fixed-size records on REPORT_FD: an int, 0 once the shell runs followed by its pid,
// or the errno of its failed start; then the shell's raw wait status once it has exited; then,
// once CONTROL_FD has given a byte or end of file (the program has the status), one byte, 1 when
// processes of the command still run (they pass to the program as this process exits) and 0
// otherwise.
//
// Every command starts one, so it links no C library: only system calls, made here. A static
// glibc program spends as long again as the exec itself on its own start (page faults of its
// start-up code, on a virtual machine each one a trip to the host). Headers give only constants
// and types; nothing here allocates.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

// What the compiler may call for a structure's copy or zeroing.
extern "C" void* memset(void* to, int byte, size_t size) {
  auto* bytes = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(byte);
  return to;
}
extern "C" void* memcpy(void* to, const void* from, size_t size) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  for (size_t i = 0; i < size; ++i) out[i] = in[i];
  return to;
}

namespace {

constexpr int kReport = 3;
constexpr int kControl = 4;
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
#error "korvane-reaper makes its system calls itself: x86-64 and AArch64 only"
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

// Runs `start(argument)` in a child that shares our memory, on `stack_top`, while we wait until
// it has exec'd or exited (clone with CLONE_VM and CLONE_VFORK, as vfork does, without a copy of
// even our few pages); its pid, or -errno. `start` must not return. In assembly below: the child
// must not come back through this function's frame.
extern "C" long start_sharing_memory(void* stack_top, void (*start)(void*), void* argument);

// The kernel's own layout, which glibc's struct sigaction is not.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

void write_all(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const long n = call(__NR_write, kReport, bytes, size);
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

int parse_fd(const char* text) {
  long value = 0;
  const char* at = text;
  for (; *at >= '0' && *at <= '9' && value < 1 << 20; ++at) value = value * 10 + (*at - '0');
  return at != text && *at == '\0' && value < 1 << 20 ? static_cast<int>(value) : -1;
}

bool same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// Puts `fd` at `target`, close-on-exec; false when it cannot.
bool place_fd(int fd, int target) { return call(__NR_dup3, fd, target, O_CLOEXEC) == target; }

long wait_id(int which, pid_t pid, siginfo_t* info, int options) {
  return call(__NR_waitid, which, pid, info, options, nullptr);
}

void wait_for(pid_t pid) {
  while (call(__NR_wait4, pid, nullptr, 0, nullptr) == -EINTR) {
  }
}

// Whether a child still runs; reaps those that have exited.
bool reap_exited() {
  for (;;) {
    siginfo_t info{};
    const long rc = wait_id(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == -EINTR) continue;
    if (rc != 0) return false;  // no children at all
    if (info.si_pid == 0) return true;
    siginfo_t reaped{};
    wait_id(P_PID, info.si_pid, &reaped, WEXITED | WNOHANG);
  }
}

// Reaps `pid` if it has exited; whether it still runs.
bool still_runs(pid_t pid) {
  siginfo_t info{};
  return wait_id(P_PID, pid, &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0;
}

// With the shell's zombie held, exited children queue behind it: each of our children is
// looked at by pid. The list is short (what the command left), and read only in the moments
// between the shell's end and the program taking its status.
bool reap_around(pid_t shell) {
  // Single-threaded: our only task is ourselves.
  char path[64] = "/proc/self/task/";
  size_t at = 16;
  char digits[16];
  size_t count = 0;
  for (long pid = call(__NR_getpid); pid > 0 || count == 0; pid /= 10) {
    digits[count++] = static_cast<char>('0' + pid % 10);
  }
  while (count > 0) path[at++] = digits[--count];
  for (const char* tail = "/children"; *tail != '\0'; ++tail) path[at++] = *tail;
  path[at] = '\0';
  const long fd = call(__NR_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool running = false;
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
      if (pid > 0 && pid != shell && still_runs(pid)) running = true;
      pid = 0;
    }
  }
  if (pid > 0 && pid != shell && still_runs(pid)) running = true;
  call(__NR_close, fd);
  return running;
}

struct ShellStart {
  char** paths;
  int path_count;
  char** argv;
  char** envp;
  bool children_ignored;
  const KernelSigaction* children;
  // Set by the child when no exec succeeded; we read it once it is gone.
  volatile int error = 0;
};

// The shell's own stack until it execs.
alignas(16) char shell_stack[64 * 1024];

[[noreturn]] void start_shell(void* argument) {
  auto& start = *static_cast<ShellStart*>(argument);
  // A terminal job's shell leads its own group; no program of the command holds our mark.
  call(__NR_setpgid, 0, 0);
  call(__NR_prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  if (start.children_ignored)
    call(__NR_rt_sigaction, SIGCHLD, start.children, nullptr, kSigsetSize);
  const uint64_t none = 0;
  call(__NR_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetSize);
  bool denied = false;
  int error = ENOENT;
  for (int i = 0; i < start.path_count; ++i) {
    error = error_of(call(__NR_execve, start.paths[i], start.argv, start.envp));
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      break;
    }
  }
  start.error = denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error;
  exit_now(127);
}

int run(int argc, char** argv, char** envp) {
  if (argc < 6) return 127;
  const int report = parse_fd(argv[1]);
  const int control = parse_fd(argv[2]);
  const int path_count = parse_fd(argv[3]);
  if (report < 0 || control < 0 || path_count < 0 || argc < 6 + path_count) return 127;
  char** paths = argv + 4;
  if (!same(argv[4 + path_count], "--")) return 127;
  char** shell_argv = argv + 5 + path_count;
  if (shell_argv[0] == nullptr) return 127;

  // The descriptors we keep, at fixed places and out of the shell's reach; nothing else of the
  // program's stays open here.
  // Out of the way first: either may sit where the other goes.
  const long high_report = call(__NR_fcntl, report, F_DUPFD_CLOEXEC, kControl + 1);
  const long high_control = call(__NR_fcntl, control, F_DUPFD_CLOEXEC, kControl + 1);
  if (high_report < 0 || high_control < 0) return 127;
  if (!place_fd(static_cast<int>(high_report), kReport) ||
      !place_fd(static_cast<int>(high_control), kControl)) {
    return 127;
  }
  if (call(__NR_close_range, kControl + 1, ~0U, 0) != 0) {
    for (int fd = kControl + 1; fd < 4096; ++fd) call(__NR_close, fd);
  }

  // Without it the command still runs; its orphans then go to the program, as anyone's do.
  call(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  const uint64_t all = ~uint64_t{0};
  call(__NR_rt_sigprocmask, SIG_SETMASK, &all, nullptr, kSigsetSize);
  // Children ignored would be reaped by the kernel, the shell's status lost with them; the
  // shell gets the disposition back.
  KernelSigaction children{};
  call(__NR_rt_sigaction, SIGCHLD, nullptr, &children, kSigsetSize);
  // SIG_IGN is 1.
  const bool children_ignored = reinterpret_cast<uintptr_t>(children.handler) == 1;
  if (children_ignored) {
    const KernelSigaction fallback{};  // SIG_DFL
    call(__NR_rt_sigaction, SIGCHLD, &fallback, nullptr, kSigsetSize);
  }
  const uint64_t exits = uint64_t{1} << (SIGCHLD - 1);
  const long child_exits =
      call(__NR_signalfd4, -1, &exits, kSigsetSize, SFD_CLOEXEC | SFD_NONBLOCK);

  ShellStart start{paths, path_count, shell_argv, envp, children_ignored, &children};
  const long shell = start_sharing_memory(shell_stack + sizeof shell_stack, &start_shell, &start);
  if (shell < 0 || start.error != 0) {
    const int error = shell < 0 ? error_of(shell) : start.error;
    if (shell > 0) wait_for(static_cast<pid_t>(shell));
    write_all(&error, sizeof error);
    return 127;
  }
  const int started = 0;
  const int shell_pid = static_cast<int>(shell);
  write_all(&started, sizeof started);
  write_all(&shell_pid, sizeof shell_pid);
  // Whoever holds the command's streams is the command's.
  for (int fd = 0; fd <= 2; ++fd) call(__NR_close, fd);

  bool shell_ended = false;
  bool released = false;
  for (;;) {
    if (!shell_ended) {
      // Orphans handed to us are reaped at once; the shell's own exit is only looked at.
      for (;;) {
        siginfo_t info{};
        const long rc = wait_id(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == -EINTR) continue;
        if (rc != 0 || info.si_pid == 0) break;
        if (info.si_pid == shell_pid) {
          // As waitpid would give it.
          const int status = info.si_code == CLD_EXITED
                                 ? (info.si_status & 0xff) << 8
                                 : info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
          write_all(&status, sizeof status);
          shell_ended = true;
          break;
        }
        siginfo_t reaped{};
        wait_id(P_PID, info.si_pid, &reaped, WEXITED | WNOHANG);
      }
    }
    if (shell_ended) {
      reap_around(shell_pid);
      if (released) break;
    }
    pollfd fds[2] = {{static_cast<int>(child_exits), POLLIN, 0},
                     {released ? -1 : kControl, POLLIN, 0}};
    // Without a signalfd, a look every 100 ms.
    const timespec tick{0, 100 * 1000 * 1000};
    const long ready =
        call(__NR_ppoll, fds, 2, child_exits < 0 ? &tick : nullptr, nullptr, kSigsetSize);
    if (ready < 0 && ready != -EINTR) break;
    if (ready > 0 && fds[0].revents != 0) {
      signalfd_siginfo info;
      while (read_some(static_cast<int>(child_exits), &info, sizeof info) > 0) {
      }
    }
    if (ready > 0 && fds[1].revents != 0) {
      // A byte or end of file: the program has the status, or is gone.
      char byte;
      read_some(kControl, &byte, 1);
      released = true;
    }
  }
  wait_for(shell_pid);
  const char left = reap_exited() ? 1 : 0;
  write_all(&left, 1);
  return 0;
}

}  // namespace

// The kernel's entry: the stack holds argc, then argv and its null, then the environment.
extern "C" [[noreturn]] void reaper_start(long* stack) {
  const int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  exit_now(run(argc, argv, argv + argc + 1));
}

#if defined(__x86_64__)
// clone(CLONE_VM | CLONE_VFORK | SIGCHLD, stack_top): the child calls start(argument) on the new
// stack; should it return, it exits with 127.
__asm__(
    ".text\n.global start_sharing_memory\nstart_sharing_memory:\n"
    "  mov %rsi, %r8\n"
    "  mov %rdx, %r9\n"
    "  mov %rdi, %rsi\n"
    "  mov $0x4111, %edi\n"
    "  xor %edx, %edx\n"
    "  xor %r10d, %r10d\n"
    "  mov $56, %eax\n"
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jnz 1f\n"
    "  xor %rbp, %rbp\n"
    "  mov %r9, %rdi\n"
    "  call *%r8\n"
    "  mov $127, %edi\n"
    "  mov $231, %eax\n"
    "  syscall\n"
    "1:\n"
    "  ret\n");
__asm__(
    ".text\n.global _start\n_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call reaper_start\n"
    "  hlt\n");
#else
__asm__(
    ".text\n.global start_sharing_memory\nstart_sharing_memory:\n"
    "  mov x9, x1\n"
    "  mov x10, x2\n"
    "  mov x1, x0\n"
    "  mov x0, #0x4111\n"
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
__asm__(
    ".text\n.global _start\n_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl reaper_start\n"
    "  brk #0\n");
#endif
