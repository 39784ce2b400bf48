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

#include "process/bare.hpp"
#include "process/path_search.hpp"

namespace korvane::process {
namespace {

using namespace bare;

constexpr int kChannel = 3;
constexpr int kFirstFree = kChannel + 1;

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

// Starts the shell below us, as vfork does: we wait until it has exec'd or exited. Its pid, or
// -1 once the failure is told: an errno, or minus the signal that killed it before its exec.
long start_the_shell(const ReaperPlan& plan, char* shell_stack_top,
                     const KernelSigaction& children) {
  ShellStart start;
  start.paths = plan.paths;
  start.path_count = plan.path_count;
  start.argv = plan.argv;
  start.envp = plan.envp;
  start.children_ignored = reinterpret_cast<uintptr_t>(children.handler) == 1;  // SIG_IGN
  start.children = &children;
  start.reached_exec = 0;
  start.error = 0;
  const long shell = korvane_clone_sharing_memory(shell_stack_top, &start_shell, &start,
                                                  CLONE_VM | CLONE_VFORK | SIGCHLD);
  int error = 0;
  if (shell < 0) {
    error = error_of(shell);
  } else if (start.reached_exec == 0 || start.error != 0) {
    // It died before its exec (its stack, a signal), or no exec succeeded.
    const int status = wait_for(static_cast<pid_t>(shell));
    error = start.error;
    if (start.reached_exec == 0) error = WIFSIGNALED(status) ? -WTERMSIG(status) : ECHILD;
  }
  if (error == 0) return shell;
  write_all(kChannel, &error, sizeof error);
  return -1;
}

// Reaps the orphans handed to us while the shell runs, and tells the shell's status once it has
// exited, its zombie kept. Whether it has.
bool tell_shell_status(pid_t shell) {
  for (;;) {
    siginfo_t info;
    const long rc = wait_id(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == -EINTR) continue;
    if (rc != 0 || info.si_pid == 0) return false;
    if (info.si_pid == shell) {
      // As waitpid would give it.
      const int status = info.si_code == CLD_EXITED
                             ? (info.si_status & 0xff) << 8
                             : info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
      write_all(kChannel, &status, sizeof status);
      return true;
    }
    siginfo_t reaped;
    wait_id(P_PID, info.si_pid, &reaped, WEXITED | WNOHANG);
  }
}

// Follows the command until the program lets us go (true), or until the program is gone (false:
// everything of the command has been ended).
bool follow_until_released(pid_t shell, long child_exits, long grace_ms) {
  bool shell_ended = false;
  for (;;) {
    if (!shell_ended) shell_ended = tell_shell_status(shell);
    if (shell_ended) reap_around(shell);
    pollfd fds[2];
    fds[0].fd = static_cast<int>(child_exits);
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = kChannel;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    // Without a signalfd, a look every 100 ms.
    const long ready =
        call(__NR_ppoll, fds, 2, child_exits < 0 ? &kTick : nullptr, nullptr, kSigsetSize);
    if (ready < 0 && ready != -EINTR) return true;
    if (ready > 0 && fds[0].revents != 0) drain_exits(child_exits);
    if (ready > 0 && fds[1].revents != 0) {
      char word = 0;
      if (read_some(kChannel, &word, 1) == 1 && word == kReleaseReaper) return true;
      // End of file (or a broken socket) with no word: the program is gone.
      end_everything(shell, child_exits, grace_ms);
      return false;
    }
  }
}

int run(const ReaperPlan& plan, char* shell_stack_top) {
  // Without it the command still runs; its orphans then go to the keeper, as a finished
  // command's do.
  call(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Started with every signal blocked; they stay so, and child exits come through a signalfd.
  // The shell gets SIGCHLD's disposition back.
  KernelSigaction children;
  const long child_exits = watch_child_exits(children);
  const long shell = start_the_shell(plan, shell_stack_top, children);
  if (shell < 0) return 127;
  const int started = 0;
  const int shell_pid = static_cast<int>(shell);
  // On our own stack before the record that lets the program go on: its frame, where `plan`
  // lives, is then reused or gone.
  const long grace_ms = plan.grace_ms;
  write_all(kChannel, &started, sizeof started);
  write_all(kChannel, &shell_pid, sizeof shell_pid);
  // From here on `plan` may be gone. Whoever holds the command's streams is the command's.
  for (int fd = 0; fd <= 2; ++fd) call(__NR_close, fd);
  if (!follow_until_released(shell_pid, child_exits, grace_ms)) return 0;
  // What still runs falls to the keeper, our parent, when we exit.
  wait_for(shell_pid);
  const char left = reap_exited() ? 1 : 0;
  write_all(kChannel, &left, 1);
  return 0;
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
