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
// otherwise. Only libc; nothing here allocates.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kReport = 3;
constexpr int kControl = 4;

void write_all(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(kReport, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program is gone; nobody is left to tell
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

int parse_fd(const char* text) {
  char* end = nullptr;
  const long value = ::strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= 0 && value < 1 << 20 ? static_cast<int>(value)
                                                                      : -1;
}

// Puts `fd` at `target`, close-on-exec; false when it cannot.
bool place_fd(int fd, int target) { return ::dup3(fd, target, O_CLOEXEC) == target; }

// Whether a child still runs; reaps those that have exited.
bool reap_exited() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return false;  // no children at all
    }
    if (info.si_pid == 0) return true;
    siginfo_t reaped{};
    ::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED | WNOHANG);
  }
}

// With the shell's zombie held, exited children queue behind it: each of our children is
// looked at by pid. The list is short (what the command left), and read only in the moments
// between the shell's end and the program taking its status.
bool reap_around(pid_t shell) {
  // Single-threaded: our only task is ourselves.
  char path[64];
  ::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool running = false;
  char buffer[4096];
  pid_t pid = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
        continue;
      }
      if (pid > 0 && pid != shell) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid == 0) {
          running = true;
        }
      }
      pid = 0;
    }
  }
  if (pid > 0 && pid != shell) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == 0) {
      running = true;
    }
  }
  ::close(fd);
  return running;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 127;
  const int report = parse_fd(argv[1]);
  const int control = parse_fd(argv[2]);
  const int path_count = parse_fd(argv[3]);
  if (report < 0 || control < 0 || path_count < 0 || argc < 6 + path_count) return 127;
  char** paths = argv + 4;
  if (::strcmp(argv[4 + path_count], "--") != 0) return 127;
  char** shell_argv = argv + 5 + path_count;
  if (shell_argv[0] == nullptr) return 127;

  // The descriptors we keep, at fixed places and out of the shell's reach; nothing else of the
  // program's stays open here.
  // Out of the way first: either may sit where the other goes.
  const int high_report = ::fcntl(report, F_DUPFD_CLOEXEC, kControl + 1);
  const int high_control = ::fcntl(control, F_DUPFD_CLOEXEC, kControl + 1);
  if (high_report < 0 || high_control < 0) return 127;
  if (!place_fd(high_report, kReport) || !place_fd(high_control, kControl)) return 127;
  if (::syscall(SYS_close_range, kControl + 1, ~0U, 0) != 0) {
    for (int fd = kControl + 1; fd < 4096; ++fd) ::close(fd);
  }

  // Without it the command still runs; its orphans then go to the program, as anyone's do.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Children ignored would be reaped by the kernel, the shell's status lost with them; the
  // shell gets the disposition back.
  struct sigaction children {};
  ::sigaction(SIGCHLD, nullptr, &children);
  const bool children_ignored = children.sa_handler == SIG_IGN;
  if (children_ignored) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGCHLD, &fallback, nullptr);
  }
  sigset_t exits;
  sigemptyset(&exits);
  sigaddset(&exits, SIGCHLD);
  const int child_exits = ::signalfd(-1, &exits, SFD_CLOEXEC | SFD_NONBLOCK);

  // vfork: the shell's failure to start comes back through this shared variable before we
  // resume.
  volatile int exec_error = 0;
  const pid_t shell = ::vfork();
  if (shell == 0) {
    // A terminal job's shell leads its own group; no program of the command holds our mark.
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    if (children_ignored) ::sigaction(SIGCHLD, &children, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    bool denied = false;
    int error = ENOENT;
    for (int i = 0; i < path_count; ++i) {
      ::execve(paths[i], shell_argv, environ);
      error = errno;
      if (error == EACCES) {
        denied = true;
      } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                 error != ETIMEDOUT) {
        break;
      }
    }
    exec_error = denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error;
    ::_exit(127);
  }
  if (shell < 0 || exec_error != 0) {
    const int error = shell < 0 ? errno : exec_error;
    if (shell > 0) ::waitpid(shell, nullptr, 0);
    write_all(&error, sizeof error);
    return 127;
  }
  const int started = 0;
  write_all(&started, sizeof started);
  write_all(&shell, sizeof shell);
  // Whoever holds the command's streams is the command's.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::close(fd);

  bool shell_ended = false;
  bool released = false;
  for (;;) {
    if (!shell_ended) {
      // Orphans handed to us are reaped at once; the shell's own exit is only looked at.
      for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (info.si_pid == 0) break;
        if (info.si_pid == shell) {
          // As waitpid would give it.
          const int status = info.si_code == CLD_EXITED
                                 ? (info.si_status & 0xff) << 8
                                 : info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
          write_all(&status, sizeof status);
          shell_ended = true;
          break;
        }
        siginfo_t reaped{};
        ::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED | WNOHANG);
      }
    }
    if (shell_ended) {
      reap_around(shell);
      if (released) break;
    }
    pollfd fds[2] = {{child_exits, POLLIN, 0}, {released ? -1 : kControl, POLLIN, 0}};
    if (::poll(fds, 2, child_exits < 0 ? 100 : -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(child_exits, &info, sizeof info) > 0) {
      }
    }
    if (fds[1].revents != 0) {
      // A byte or end of file: the program has the status, or is gone.
      char byte;
      const ssize_t n = ::read(kControl, &byte, 1);
      if (n >= 0 || errno != EINTR) released = true;
    }
  }
  ::waitpid(shell, nullptr, 0);
  const char left = reap_exited() ? 1 : 0;
  write_all(&left, 1);
  return 0;
}
