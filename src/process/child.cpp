#include "process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "process/descendants.hpp"
#include "process/descriptor_limit.hpp"
#include "process/groups.hpp"
#include "process/os_error.hpp"
#include "process/stop_waker.hpp"

extern char** environ;

namespace korvane::process {

std::string Error::to_string() const {
  switch (kind) {
    case Kind::kSpawn:
    case Kind::kIo:
      return os_error_text(os_error);
    case Kind::kTimedOut:
      return "timed out";
    case Kind::kStopped:
      return "stopped";
  }
  return "unknown process error";
}

namespace {

// Without a pidfd we fall back to polling for the leader's exit at this interval.
constexpr int kExitPollMs = 10;
// After SIGKILL, how long a command's end waits for what it started to be gone.
constexpr std::chrono::milliseconds kKilledTreeWait{2000};

ExitStatus from_wait_status(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
  return {};
}

// What the child does between vfork and exec, all prepared beforehand: it runs on our stack and
// memory (a command's reaper on a copy of them), so it may neither allocate nor take a lock, and
// only async-signal-safe calls are made.
struct ExecPlan {
  struct Stream {
    Stdio how;
    int target;
    int fd;  // kPipe: the child's end
  };
  std::array<Stream, 3> streams;
  const char* cwd = nullptr;
  // Where the program is looked for, in order, as posix_spawnp would.
  std::vector<std::string> paths;
  bool adopt_orphans = false;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The descriptor limit the program started with, when it raised its own.
  std::optional<rlimit> descriptor_limit;
};

// Files execve is tried on: `program` itself when it holds a slash, else each PATH entry (an
// empty one meaning the working directory) joined with it.
std::vector<std::string> exec_paths(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> paths;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    paths.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return paths;
}

// Tells the parent why the child cannot run the program, through the close-on-exec pipe
// whose other end the parent reads: end of file there means the exec succeeded.
[[noreturn]] void fail_child(int report) {
  const int error = errno != 0 ? errno : EINVAL;
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's setup for every program: default dispositions for the signals we handle, a group
// of its own, the descriptor limit it is owed, its streams and its folder. Every signal is still
// blocked, so none of our handlers can run here.
void prepare_child(const ExecPlan& plan, int report) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    // Fails for the signals the C library keeps for itself.
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE || sig == SIGXFSZ) ::sigaction(sig, &fallback, nullptr);
  }
  if (::setpgid(0, 0) != 0) fail_child(report);
  if (plan.descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &*plan.descriptor_limit) != 0) {
    fail_child(report);
  }
  for (const auto& stream : plan.streams) {
    if (stream.how == Stdio::kNull) {
      const int fd = ::open("/dev/null", stream.target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail_child(report);
      if (fd != stream.target) {
        if (::dup2(fd, stream.target) < 0) fail_child(report);
        ::close(fd);
      }
    } else if (stream.how == Stdio::kPipe) {
      // dup2 onto itself would keep close-on-exec.
      if (stream.fd == stream.target) {
        if (::fcntl(stream.fd, F_SETFD, 0) != 0) fail_child(report);
      } else if (::dup2(stream.fd, stream.target) < 0) {
        fail_child(report);
      }
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_child(report);
}

// Runs the program in the prepared child; returns only by reporting why it cannot.
[[noreturn]] void exec_program(const ExecPlan& plan, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a file that is missing or not ours to run sends the search on; EACCES is kept
  // for the end, any other failure ends it.
  bool denied = false;
  errno = ENOENT;
  for (const auto& path : plan.paths) {
    ::execve(path.c_str(), plan.argv, plan.envp);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
               errno != ETIMEDOUT) {
      fail_child(report);
    }
  }
  if (denied) errno = EACCES;
  fail_child(report);
}

// Where the reaper keeps its report: the first descriptor above the standard streams.
constexpr int kReaperReport = 3;

// Closes every descriptor above the reaper's report.
void close_the_rest() {
  if (::close_range(kReaperReport + 1, ~0U, 0) == 0) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t last = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 20);
  for (rlim_t fd = kReaperReport + 1; fd < last; ++fd) ::close(static_cast<int>(fd));
}

// Ends the reaper as its shell ended, so that the command's status is the shell's: by the same
// exit code, or by the same signal, raised on itself with no core dump of its own.
[[noreturn]] void end_as(int status) {
  if (!WIFSIGNALED(status)) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
  const int sig = WTERMSIG(status);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::kill(::getpid(), sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + sig);
}

// A command's reaper, in a fork of ours, as an init process is in a container: the child
// subreaper of all the command starts, it starts the shell as its own child in its own group,
// reaps whatever is handed to it at once, and never runs a program, so no program of the
// command inherits the mark and none is left waiting for children it never started. It ends
// when the shell ends, by the shell's status, handing what still runs to the program; at the
// limit the program ends it with the rest. Only async-signal-safe calls: our other threads'
// locks may be held in this copy of our memory.
//
// The report carries the shell's exec failure, then a zero int once the shell runs, then at the
// end one byte when processes are left behind, which the program adopts.
[[noreturn]] void reap_for_command(const ExecPlan& plan, int report) {
  prepare_child(plan, report);
  // Without it the command still runs; its orphans then go to the program, as anyone's do.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Nothing else of ours stays open here: another command's pipe held for as long as this one
  // runs would keep that command from its end.
  if (report != kReaperReport && ::dup3(report, kReaperReport, O_CLOEXEC) < 0) fail_child(report);
  close_the_rest();
  struct sigaction children {};
  ::sigaction(SIGCHLD, nullptr, &children);
  const bool children_ignored = children.sa_handler == SIG_IGN;
  if (children_ignored) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGCHLD, &fallback, nullptr);
  }
  const pid_t shell = ::vfork();
  if (shell == 0) {
    if (children_ignored) ::sigaction(SIGCHLD, &children, nullptr);
    exec_program(plan, kReaperReport);
  }
  if (shell < 0) fail_child(kReaperReport);
  const int started = 0;
  [[maybe_unused]] auto n = ::write(kReaperReport, &started, sizeof started);
  // Whoever holds the command's streams is the command's.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::close(fd);

  const pid_t program = ::getppid();
  const pid_t group = ::getpid();
  sigset_t all;
  sigfillset(&all);
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&all, &info);
    if (sig < 0) continue;
    if (sig != SIGCHLD) {
      // Whoever signals the pid the command was given means the command. What the program sends
      // and what goes to the whole group reach the shell without us; a stop for the reaper alone
      // stops only the reaper.
      if (info.si_code <= 0 && info.si_pid != program && ::getpgid(info.si_pid) != group) {
        ::kill(shell, sig);
      }
      continue;
    }
    int status = 0;
    bool shell_ended = false;
    for (;;) {
      int reaped_status = 0;
      const pid_t reaped = ::waitpid(-1, &reaped_status, WNOHANG | __WALL);
      if (reaped == shell) {
        shell_ended = true;
        status = reaped_status;
      }
      if (reaped > 0) continue;
      if (!shell_ended) break;
      // 0: children that still run, now the program's.
      if (reaped == 0) {
        const char left = 1;
        n = ::write(kReaperReport, &left, 1);
      }
      end_as(status);
    }
  }
}

[[noreturn]] void exec_child(const ExecPlan& plan, int report) {
  prepare_child(plan, report);
  exec_program(plan, report);
}

// Starts the child: vfork rather than posix_spawn, so the child borrows our stack instead of one
// mapped for it, whose unmapping would interrupt every core running one of our threads. A
// command's reaper runs on after the start, so it needs a copy of our memory: fork. Our side
// returns the pid, or -1 with errno set.
pid_t start_child(const ExecPlan& plan, int report) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t pid = plan.adopt_orphans ? ::fork() : ::vfork();
  if (pid == 0) {
    if (plan.adopt_orphans) reap_for_command(plan, report);
    exec_child(plan, report);
  }
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return pid;
}

// A pipe for child stream `target`: `ours` receives the parent's end, `theirs` the child's.
int make_pipe(int target, Fd& ours, Fd& theirs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  const bool child_reads = target == STDIN_FILENO;
  ours.reset(child_reads ? fds[1] : fds[0]);
  theirs.reset(child_reads ? fds[0] : fds[1]);
  return 0;
}

}  // namespace

tl::expected<Child, Error> Child::spawn(const Command& command, StdioSetup stdio) {
  Child child;
  Fd child_in, child_out, child_err;
  auto spawn_error = [](int err) { return tl::unexpected(Error{Error::Kind::kSpawn, err}); };
  // exec would end each text at its first NUL and run something other than what was asked.
  auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (has_nul(command.program) || std::any_of(command.args.begin(), command.args.end(), has_nul) ||
      (command.cwd && has_nul(command.cwd->native()))) {
    return spawn_error(EINVAL);
  }

  ExecPlan plan;
  const std::array<std::tuple<Stdio, int, Fd*, Fd*>, 3> streams = {{
      {stdio.in, STDIN_FILENO, &child.in_, &child_in},
      {stdio.out, STDOUT_FILENO, &child.out_, &child_out},
      {stdio.err, STDERR_FILENO, &child.err_, &child_err},
  }};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& [how, target, ours, theirs] = streams[i];
    if (how == Stdio::kPipe) {
      if (int rc = make_pipe(target, *ours, *theirs)) return spawn_error(rc);
    }
    plan.streams[i] = {how, target, theirs->get()};
  }
  if (command.cwd) plan.cwd = command.cwd->c_str();
  plan.paths = exec_paths(command.program);
  plan.adopt_orphans = command.adopt_orphans;
  plan.descriptor_limit = descriptor_limit_for_children();

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  plan.argv = argv.data();

  // Our environment with the command's variables replacing or joining it.
  std::vector<std::string> extra;
  std::vector<char*> envp;
  if (!command.env.empty() || command.hide_own_settings || !command.leave_out.empty() ||
      !command.leave_out_prefixes.empty()) {
    for (const auto& [name, value] : command.env) extra.push_back(name + "=" + value);
    for (char** var = environ; *var != nullptr; ++var) {
      std::string_view entry(*var);
      if (command.hide_own_settings && entry.starts_with(kOwnSettingsPrefix)) continue;
      const std::string_view name = entry.substr(0, entry.find('='));
      if (std::find(command.leave_out.begin(), command.leave_out.end(), name) !=
              command.leave_out.end() ||
          std::any_of(command.leave_out_prefixes.begin(), command.leave_out_prefixes.end(),
                      [&](const std::string& prefix) { return name.starts_with(prefix); })) {
        continue;
      }
      const bool replaced = std::any_of(command.env.begin(), command.env.end(), [&](const auto& e) {
        return entry.size() > e.first.size() && entry.starts_with(e.first) &&
               entry[e.first.size()] == '=';
      });
      if (!replaced) envp.push_back(*var);
    }
    for (auto& var : extra) envp.push_back(var.data());
    envp.push_back(nullptr);
  }
  plan.envp = envp.empty() ? environ : envp.data();

  // The child's failure comes back through a pipe rather than our shared memory, so that it also
  // arrives where vfork is a fork (ThreadSanitizer makes it one).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return spawn_error(errno);
  Fd report_read(report[0]), report_write(report[1]);
  int failure = 0;
  const pid_t pid = start_listed([&]() -> pid_t {
    const pid_t started = start_child(plan, report_write.get());
    if (started < 0) {
      failure = errno;
      return -1;
    }
    report_write.reset();
    int child_error = 0;
    ssize_t got;
    do {
      got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    // End of file: the program runs. A zero: a reaper's shell runs, and the reaper tells more at
    // its end.
    if (got <= 0) return started;
    if (got == static_cast<ssize_t>(sizeof child_error) && child_error == 0) {
      child.reaper_report_ = std::move(report_read);
      return started;
    }
    while (::waitpid(started, nullptr, 0) < 0 && errno == EINTR) {
    }
    failure = got == static_cast<ssize_t>(sizeof child_error) ? child_error : EINVAL;
    return -1;
  });
  if (pid < 0) return spawn_error(failure);
  child.pid_ = pid;
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (child.pidfd_.get() >= 0) ::fcntl(child.pidfd_.get(), F_SETFD, FD_CLOEXEC);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      pidfd_(std::move(other.pidfd_)),
      reaper_report_(std::move(other.reaper_report_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    pidfd_ = std::move(other.pidfd_);
    reaper_report_ = std::move(other.reaper_report_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    reap();
  }
  pid_ = -1;
}

tl::expected<void, Error> Child::write_stdin(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error{Error::Kind::kIo, errno, pid_});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<std::size_t, Error> Child::read_stdout(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(out_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(Error{Error::Kind::kIo, errno, pid_});
  }
}

std::optional<ExitStatus> Child::poll_exit() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Only possible when someone else reaped our child; its status is lost.
    reaped_ = true;
    status_ = ExitStatus{};
    return status_;
  }
  if (info.si_pid != pid_) return std::nullopt;
  if (info.si_code == CLD_EXITED) {
    status_ = ExitStatus{info.si_status, std::nullopt};
  } else {
    status_ = ExitStatus{std::nullopt, info.si_status};
  }
  return status_;
}

std::optional<ExitStatus> Child::wait_exit(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
  StopWaker waker(stop);
  for (;;) {
    if (auto status = poll_exit()) return status;
    if (stop.stop_requested()) return std::nullopt;
    int timeout = poll_timeout_ms(deadline);
    if (deadline && timeout == 0) return std::nullopt;
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    if (pidfd_.get() < 0 && (timeout < 0 || timeout > kExitPollMs)) timeout = kExitPollMs;
    ::poll(fds, 2, timeout);
  }
}

// Blocks until `pid` has exited, leaving it unreaped.
static void wait_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Reads the end of a command's reaper, which has exited: whether it left processes behind, now
// the program's.
static void take_reaper_report(Fd& report) {
  if (!report) return;
  char left = 0;
  ssize_t got;
  do {
    got = ::read(report.get(), &left, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) note_handed_over();
  report.reset();
}

ExitStatus Child::reap() {
  if (reaped_) return status_.value_or(ExitStatus{});
  // Reaped only once exited, so that reap_leader holds the groups' lock for no wait.
  wait_exited(pid_);
  // Before the reap: once the group is gone, what the reaper handed over must be known.
  take_reaper_report(reaper_report_);
  int status = 0;
  const pid_t rc = reap_leader(pid_, &status);
  reaped_ = true;
  if (rc == pid_) status_ = from_wait_status(status);
  if (!status_) status_ = ExitStatus{};
  return *status_;
}

// The pipes of `fds` that are still open on our side: whoever holds their other ends is the
// child or took them from it.
static std::vector<ino_t> open_pipes(std::initializer_list<const Fd*> fds) {
  std::vector<ino_t> pipes;
  for (const Fd* fd : fds) {
    struct stat info {};
    if (*fd && ::fstat(fd->get(), &info) == 0 && S_ISFIFO(info.st_mode)) {
      pipes.push_back(info.st_ino);
    }
  }
  return pipes;
}

ExitStatus Child::kill_group(std::chrono::milliseconds grace) {
  if (reaped_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  // A process that keeps the output open is the command's, wherever it went: a job in a session
  // of its own, a daemon handed to the subreaper.
  const std::vector<ino_t> output = open_pipes({&out_, &err_});
  const auto look = [this, &output](Descendants& found) {
    std::size_t added = found.add_below_members();
    // Below the leader only while it is unreaped: its id is ours until then. What it started
    // goes to the subreaper when it dies, so the first look comes before the first signal.
    if (!reaped_) added += found.add_below(pid_);
    if (!output.empty()) added += found.add_holders_below(::getpid(), output);
    return added;
  };
  Descendants found;
  look(found);
  ::kill(-pid_, SIGTERM);
  found.signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  wait_exit(deadline);
  found.wait_exited(deadline);
  // Looked at again: a TERM handler may have started more, or left a daemon behind.
  look(found);
  // The leader is unreaped here, so the group id cannot have been reused.
  ::kill(-pid_, SIGKILL);
  found.signal(SIGKILL);
  const ExitStatus status = reap();
  found.kill_in_passes(look, kKilledTreeWait);
  return status;
}

void Child::detach() {
  in_.reset();
  out_.reset();
  err_.reset();
  pidfd_.reset();
  if (pid_ > 0 && !reaped_) {
    std::thread([pid = pid_, report = std::move(reaper_report_)]() mutable {
      wait_exited(pid);
      take_reaper_report(report);
      int status;
      reap_leader(pid, &status);
    }).detach();
  }
  reaped_ = true;
  pid_ = -1;
}

}  // namespace korvane::process
