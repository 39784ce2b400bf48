#include "process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "process/descendants.hpp"
#include "process/descriptor_limit.hpp"
#include "process/groups.hpp"
#include "process/keeper_link.hpp"
#include "process/os_error.hpp"
#include "process/path_search.hpp"
#include "process/reaper.hpp"
#include "process/stop_waker.hpp"

extern char** environ;

namespace korvane::process {

std::string Error::to_string() const {
  switch (kind) {
    case Kind::kSpawn:
    case Kind::kIo: {
      std::string text = os_error_text(os_error);
      // A start the process limit refused names that limit, as the fix.
      if (kind == Kind::kSpawn && os_error == EAGAIN) text += process_limit_text();
      if (detail.empty()) return text;
      return os_error == 0 ? detail : detail + ": " + text;
    }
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
// memory, so it may neither allocate nor take a lock, and only async-signal-safe calls are made.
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
// and a session of its own, the descriptor limit it is owed, its streams and its folder. Every
// signal is still blocked, so none of our handlers can run here.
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
  // Its own group, in a session of its own: without a controlling terminal nothing it runs can
  // wait on ours.
  if (::setsid() < 0 && ::setpgid(0, 0) != 0) fail_child(report);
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
  PathSearch search;
  for (const auto& path : plan.paths) {
    ::execve(path.c_str(), plan.argv, plan.envp);
    if (!search.goes_on(errno)) break;
  }
  errno = search.result();
  fail_child(report);
}

[[noreturn]] void exec_child(const ExecPlan& plan, int report) {
  prepare_child(plan, report);
  exec_program(plan, report);
}

// Starts the child: vfork rather than fork or posix_spawn, so the child borrows our memory and
// stack instead of a copy of our memory map or a stack mapped for it (whose unmapping would
// interrupt every core running one of our threads): a start costs the same whatever our size.
// Our side returns the pid, or -1 with errno set.
pid_t start_child(const ExecPlan& plan, int report) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan, report);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return pid;
}

// Stacks of commands' reapers, kept for the next command rather than unmapped (unmapping
// interrupts every core that runs one of our threads): as many as ever ran at once. Never
// destroyed: detached commands give theirs back whenever they end.
struct ReaperStacks {
  std::mutex mutex;
  std::vector<void*> free;
};

ReaperStacks& reaper_stacks() {
  static auto* stacks = new ReaperStacks;
  return *stacks;
}

// A stack with a guard page at its foot, or null with errno set.
void* take_reaper_stack() {
  auto& stacks = reaper_stacks();
  {
    std::lock_guard lock(stacks.mutex);
    if (!stacks.free.empty()) {
      void* stack = stacks.free.back();
      stacks.free.pop_back();
      return stack;
    }
  }
  const ReaperStack& layout = reaper_stack_layout();
  void* stack = ::mmap(nullptr, layout.size(), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return nullptr;
  if (::mprotect(stack, layout.guard, PROT_NONE) != 0) {
    const int error = errno;
    ::munmap(stack, layout.size());
    errno = error;
    return nullptr;
  }
  return stack;
}

// Only once its reaper has been reaped.
void give_reaper_stack(void* stack) {
  if (stack == nullptr) return;
  auto& stacks = reaper_stacks();
  std::lock_guard lock(stacks.mutex);
  stacks.free.push_back(stack);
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

// Reads a whole record of `size` bytes, blocking; false at end of file or on an error.
bool read_record(int fd, void* record, std::size_t size) {
  auto* bytes = static_cast<char*>(record);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// exec would end each text at its first NUL and run something other than what was asked.
bool holds_nul(const Command& command) {
  auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  return has_nul(command.program) ||
         std::any_of(command.args.begin(), command.args.end(), has_nul) ||
         (command.cwd && has_nul(command.cwd->native()));
}

// What a start hands exec beside the plan: the arrays its argv and envp point into.
struct ExecStrings {
  std::vector<char*> argv;
  std::vector<std::string> extra;  // the command's own variables, as NAME=VALUE
  std::vector<char*> envp;         // empty: our environment as it is
};

// argv from the program and its arguments; envp our environment with the command's variables
// replacing or joining it and those it leaves out dropped.
void make_exec_strings(const Command& command, ExecStrings& strings) {
  strings.argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) strings.argv.push_back(const_cast<char*>(arg.c_str()));
  strings.argv.push_back(nullptr);
  if (command.env.empty() && !command.hide_own_settings && command.leave_out.empty() &&
      command.leave_out_prefixes.empty()) {
    return;
  }
  for (const auto& [name, value] : command.env) strings.extra.push_back(name + "=" + value);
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
    if (!replaced) strings.envp.push_back(*var);
  }
  for (auto& var : strings.extra) strings.envp.push_back(var.data());
  strings.envp.push_back(nullptr);
}

// The plan as a command's reaper reads it, which reports on `channel`; `paths` holds the array
// its paths point into.
ReaperPlan reaper_plan(ExecPlan& plan, int channel, std::vector<char*>& paths) {
  ReaperPlan reaper{};
  for (std::size_t i = 0; i < plan.streams.size(); ++i) {
    const auto how = plan.streams[i].how;
    reaper.streams[i] = {how == Stdio::kNull   ? ReaperPlan::Stream::kNull
                         : how == Stdio::kPipe ? ReaperPlan::Stream::kPipe
                                               : ReaperPlan::Stream::kInherit,
                         plan.streams[i].fd};
  }
  reaper.cwd = plan.cwd;
  if (plan.descriptor_limit) {
    reaper.set_descriptor_limit = true;
    reaper.descriptor_limit[0] = plan.descriptor_limit->rlim_cur;
    reaper.descriptor_limit[1] = plan.descriptor_limit->rlim_max;
  }
  reaper.channel = channel;
  reaper.grace_ms = kDefaultKillGrace.count();
  for (auto& path : plan.paths) paths.push_back(path.data());
  reaper.paths = paths.data();
  reaper.path_count = static_cast<int>(paths.size());
  reaper.argv = plan.argv;
  reaper.envp = plan.envp;
  return reaper;
}

// Reads `report` until its end: a reaper's socket ends once the reaper has exited, and its
// stack is then free.
void wait_for_end(const Fd& report) {
  char rest[64];
  for (;;) {
    const ssize_t n = ::read(report.get(), rest, sizeof rest);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

// Waits for the started child's first word on `report`: a plain child's exec closes it, a
// reaper tells 0 and then its shell's pid once the shell runs. `started` when the start held;
// otherwise -1 with *failure set, a plain child reaped, a reaper gone.
pid_t confirm_start(pid_t started, bool below_reaper, const Fd& report, pid_t* shell,
                    int* failure) {
  int child_error = 0;
  // Blocks until the first record or end of file, whatever else happens: a reaper reads the
  // plan until then.
  const bool got = read_record(report.get(), &child_error, sizeof child_error);
  if (!got && !below_reaper) return started;
  if (got && child_error == 0 && below_reaper && read_record(report.get(), shell, sizeof *shell) &&
      *shell > 0) {
    return started;
  }
  if (below_reaper) {
    // The keeper reaps it; its end of the socket tells when it is gone.
    wait_for_end(report);
    reaper_gone(started);
  } else {
    while (::waitpid(started, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  *failure = got && child_error != 0 ? child_error : ECHILD;
  return -1;
}

// Starts the command's shell below a reaper that the keeper starts for us on `stack`: the
// reaper's pid, or -1 with *failure set, the reaper gone.
pid_t start_below_reaper(ExecPlan& plan, Fd& report_write, const Fd& report_read, void* stack,
                         pid_t* shell, int* failure) {
  std::vector<char*> paths;  // read by the reaper until its first record
  ReaperPlan reaper = reaper_plan(plan, report_write.get(), paths);
  std::vector<int> descriptors = {report_write.get()};
  for (const auto& stream : plan.streams) {
    if (stream.how == Stdio::kPipe) descriptors.push_back(stream.fd);
    if (stream.how == Stdio::kInherit) descriptors.push_back(stream.target);
  }
  const pid_t started = start_reaper_through_keeper(stack, reaper, descriptors);
  if (started < 0) {
    *failure = errno;
    return -1;
  }
  report_write.reset();
  return confirm_start(started, true, report_read, shell, failure);
}

}  // namespace

Error start_error_of(int record) {
  if (record >= 0) return Error{Error::Kind::kSpawn, record};
  // The shell died before its exec: no program ran.
  const char* name = sigabbrev_np(-record);
  return Error{Error::Kind::kSpawn, 0, -1,
               "the command's shell was killed by signal " + std::to_string(-record) +
                   (name != nullptr ? std::string(" (SIG") + name + ")" : std::string()) +
                   " before it could run the program"};
}

tl::expected<Child, Error> Child::spawn(const Command& command, StdioSetup stdio) {
  auto spawn_error = [](int err) { return tl::unexpected(Error{Error::Kind::kSpawn, err}); };
  if (holds_nul(command)) return spawn_error(EINVAL);

  Child child;
  Fd child_in, child_out, child_err;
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
  plan.descriptor_limit = descriptor_limit_for_children();
  ExecStrings strings;
  make_exec_strings(command, strings);
  plan.argv = strings.argv.data();
  plan.envp = strings.envp.empty() ? environ : strings.envp.data();

  // The child's failure comes back through a pipe rather than our shared memory, so that it also
  // arrives where vfork is a fork (ThreadSanitizer makes it one). A command's reaper speaks both
  // ways over a socket instead: it reports, and the program tells it when the shell's status is
  // taken, with no more descriptors than a plain start's pipe.
  int report[2];
  const int made = command.adopt_orphans
                       ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report)
                       : ::pipe2(report, O_CLOEXEC);
  if (made != 0) return spawn_error(errno);
  Fd report_read(report[0]), report_write(report[1]);
  void* reaper_stack = nullptr;
  if (command.adopt_orphans) {
    reaper_stack = take_reaper_stack();
    if (reaper_stack == nullptr) return spawn_error(errno);
  }
  int failure = 0;
  pid_t shell = -1;
  const pid_t pid =
      command.adopt_orphans
          ? start_below_reaper(plan, report_write, report_read, reaper_stack, &shell, &failure)
          : start_listed([&]() -> pid_t {
              const pid_t started = start_child(plan, report_write.get());
              if (started < 0) {
                failure = errno;
                return -1;
              }
              report_write.reset();
              return confirm_start(started, false, report_read, &shell, &failure);
            });
  if (pid < 0) {
    // Its reaper, if it started, is gone.
    give_reaper_stack(reaper_stack);
    return tl::unexpected(start_error_of(failure));
  }
  if (command.adopt_orphans) {
    child.pid_ = shell;
    child.reaper_ = pid;
    child.reaper_stack_ = reaper_stack;
    child.reaper_channel_ = std::move(report_read);
    // What the shell leaves in its group stays the run's to end, as a group of ours would.
    list_group(shell);
    return child;
  }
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
      reaper_(std::exchange(other.reaper_, -1)),
      reaper_stack_(std::exchange(other.reaper_stack_, nullptr)),
      reaper_channel_(std::move(other.reaper_channel_)),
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
    reaper_ = std::exchange(other.reaper_, -1);
    reaper_stack_ = std::exchange(other.reaper_stack_, nullptr);
    reaper_channel_ = std::move(other.reaper_channel_);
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

// The status a command's reaper tells of its shell, once it has one; `block` waits for it. A
// reaper that ended without telling (someone killed it) leaves the status unknown: the keeper,
// its parent, has reaped it and whatever it held.
std::optional<ExitStatus> Child::shell_status(bool block) {
  if (status_) return status_;
  if (!block) {
    pollfd ready{reaper_channel_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return std::nullopt;
  }
  int raw = 0;
  if (read_record(reaper_channel_.get(), &raw, sizeof raw)) {
    status_ = from_wait_status(raw);
    return status_;
  }
  // Its end is our socket's end: its stack is free.
  reaper_channel_.reset();
  reaper_gone(reaper_);
  status_ = ExitStatus{};
  return status_;
}

std::optional<ExitStatus> Child::poll_exit() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  if (reaper_ > 0) return shell_status(false);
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
    pollfd fds[2] = {{exit_fd(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    if (exit_fd() < 0 && (timeout < 0 || timeout > kExitPollMs)) timeout = kExitPollMs;
    ::poll(fds, 2, timeout);
  }
}

// Waits until the group leader `pid` has exited, then reaps it: only once it has exited, so
// that reap_leader holds the groups' lock for no wait.
static pid_t reap_when_exited(pid_t pid, int* status) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return reap_leader(pid, status);
}

// Lets a command's reaper go once its shell's status is ours (or nobody will take it): it reaps
// the shell, tells whether processes of the command still run (they fall to the keeper), and
// exits; its socket then ends, and its stack is free. Whether processes still ran.
static bool release_reaper(pid_t reaper, Fd& channel) {
  if (!channel) return false;
  // A reaper already gone (killed) leaves a broken socket, which is no signal to us.
  const char word = kReleaseReaper;
  while (::send(channel.get(), &word, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  char left = 0;
  const bool handed_over = read_record(channel.get(), &left, 1) && left == 1;
  wait_for_end(channel);
  channel.reset();
  reaper_gone(reaper);
  return handed_over;
}

ExitStatus Child::reap() {
  if (reaped_) return status_.value_or(ExitStatus{});
  if (reaper_ > 0) {
    shell_status(true);
    if (release_reaper(reaper_, reaper_channel_)) note_handed_over();
    give_reaper_stack(std::exchange(reaper_stack_, nullptr));
    reaped_ = true;
    return *status_;
  }
  int status = 0;
  const pid_t rc = reap_when_exited(pid_, &status);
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

// The keeper reaps a reaper that has exited, and its id is free then: its socket, which only it
// holds on its side, tells whether it still lives.
bool Child::reaper_lives() const {
  if (!reaper_channel_) return false;
  pollfd open{reaper_channel_.get(), 0, 0};
  return ::poll(&open, 1, 0) == 0;
}

ExitStatus Child::kill_group(std::chrono::milliseconds grace) {
  if (reaped_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  // A process that keeps the output open is the command's, wherever it went: a job in a session
  // of its own, a daemon handed to the subreaper.
  const std::vector<ino_t> output = open_pipes({&out_, &err_});
  const auto look = [this, &output](Descendants& found) {
    std::size_t added = found.add_below_members();
    // Below the leader (or the reaper, which holds the shell) only while it is unreaped: its id
    // is ours until then, and the reaper's while its socket is open. What it started goes to the
    // subreaper when it dies, so the first look comes before the first signal.
    if (!reaped_ && (reaper_ <= 0 || reaper_lives())) {
      added += found.add_below(reaper_ > 0 ? reaper_ : pid_);
    }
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
  // The leader is unreaped here (a reaper holds its shell's zombie until reap()), so the group id
  // cannot have been reused.
  ::kill(-pid_, SIGKILL);
  found.signal(SIGKILL);
  // A reaper someone stopped could not tell the shell's end.
  if (reaper_ > 0 && reaper_lives()) ::kill(reaper_, SIGCONT);
  const ExitStatus status = reap();
  found.kill_in_passes(look, kKilledTreeWait);
  return status;
}

namespace {

// What watches a detached command's reaper: its pid, its stack and our end of its socket.
struct DetachedReaper {
  pid_t pid;
  void* stack;
  Fd channel;
};

// The sockets of detached commands that no thread could be started to watch (a process limit
// reached): their reapers keep the commands, and end them when the program ends and the sockets
// close. Never destroyed.
void keep_unwatched(Fd channel) {
  static auto* mutex = new std::mutex;
  static auto* kept = new std::vector<Fd>;
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(channel));
}

}  // namespace

void Child::detach() {
  in_.reset();
  out_.reset();
  err_.reset();
  pidfd_.reset();
  if (pid_ > 0 && !reaped_) {
    // A thread that cannot be started (EAGAIN under a process limit) fails neither the command
    // nor the run: the command runs on unwatched.
    if (reaper_ > 0) {
      auto watched = std::make_shared<DetachedReaper>(DetachedReaper{
          reaper_, std::exchange(reaper_stack_, nullptr), std::move(reaper_channel_)});
      try {
        std::thread([watched] {
          int raw = 0;
          // The shell's status, which nobody asks for any more; then the reaper goes, and what
          // the command left falls to the keeper.
          read_record(watched->channel.get(), &raw, sizeof raw);
          if (release_reaper(watched->pid, watched->channel)) note_handed_over();
          give_reaper_stack(watched->stack);
        }).detach();
      } catch (const std::system_error&) {
        // Its stack stays the reaper's for good.
        keep_unwatched(std::move(watched->channel));
      }
    } else {
      try {
        std::thread([pid = pid_]() {
          int status;
          reap_when_exited(pid, &status);
        }).detach();
      } catch (const std::system_error&) {
        // Left to the end of the program: a zombie at worst, which pins its group's id.
      }
    }
  }
  reaped_ = true;
  pid_ = -1;
  reaper_ = -1;
}

}  // namespace korvane::process
