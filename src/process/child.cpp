#include "process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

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

ExitStatus from_wait_status(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
  return {};
}

// RAII for the spawn attribute objects, whose destroy functions must always run.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Prepares child stream `target`; for a pipe, `ours` receives the parent's end.
int setup_stream(SpawnSetup& setup, Stdio how, int target, Fd& ours, Fd& theirs) {
  switch (how) {
    case Stdio::kInherit:
      return 0;
    case Stdio::kNull:
      return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                              target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case Stdio::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      bool child_reads = target == STDIN_FILENO;
      ours.reset(child_reads ? fds[1] : fds[0]);
      theirs.reset(child_reads ? fds[0] : fds[1]);
      // dup2 onto 0/1/2 clears close-on-exec on the copy only.
      return posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), target);
    }
  }
  return EINVAL;
}

}  // namespace

tl::expected<Child, Error> Child::spawn(const Command& command, StdioSetup stdio) {
  Child child;
  SpawnSetup setup;
  Fd child_in, child_out, child_err;
  auto spawn_error = [](int err) { return tl::unexpected(Error{Error::Kind::kSpawn, err}); };
  // exec would end each text at its first NUL and run something other than what was asked.
  auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (has_nul(command.program) || std::any_of(command.args.begin(), command.args.end(), has_nul) ||
      (command.cwd && has_nul(command.cwd->native()))) {
    return spawn_error(EINVAL);
  }

  if (int rc = setup_stream(setup, stdio.in, STDIN_FILENO, child.in_, child_in)) {
    return spawn_error(rc);
  }
  if (int rc = setup_stream(setup, stdio.out, STDOUT_FILENO, child.out_, child_out)) {
    return spawn_error(rc);
  }
  if (int rc = setup_stream(setup, stdio.err, STDERR_FILENO, child.err_, child_err)) {
    return spawn_error(rc);
  }
  if (command.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str())) {
      return spawn_error(rc);
    }
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Our environment with the command's variables replacing or joining it.
  std::vector<std::string> extra;
  std::vector<char*> envp;
  if (!command.env.empty()) {
    for (const auto& [name, value] : command.env) extra.push_back(name + "=" + value);
    for (char** var = environ; *var != nullptr; ++var) {
      std::string_view entry(*var);
      const bool replaced = std::any_of(command.env.begin(), command.env.end(), [&](const auto& e) {
        return entry.size() > e.first.size() && entry.starts_with(e.first) &&
               entry[e.first.size()] == '=';
      });
      if (!replaced) envp.push_back(*var);
    }
    for (auto& var : extra) envp.push_back(var.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                            command.env.empty() ? environ : envp.data())) {
    return spawn_error(rc);
  }
  child.pid_ = pid;
  register_group(pid);
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (child.pidfd_.get() >= 0) ::fcntl(child.pidfd_.get(), F_SETFD, FD_CLOEXEC);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      pidfd_(std::move(other.pidfd_)),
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

ExitStatus Child::reap() {
  if (reaped_) return status_.value_or(ExitStatus{});
  // The group leaves the list while its leader still pins the id.
  wait_exited(pid_);
  unregister_group(pid_);
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  reaped_ = true;
  if (rc == pid_) status_ = from_wait_status(status);
  if (!status_) status_ = ExitStatus{};
  return *status_;
}

ExitStatus Child::kill_group(std::chrono::milliseconds grace) {
  if (reaped_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  ::kill(-pid_, SIGTERM);
  wait_exit(std::chrono::steady_clock::now() + grace);
  // The leader is unreaped here, so the group id cannot have been reused.
  ::kill(-pid_, SIGKILL);
  return reap();
}

void Child::detach() {
  in_.reset();
  out_.reset();
  err_.reset();
  pidfd_.reset();
  if (pid_ > 0 && !reaped_) {
    std::thread([pid = pid_] {
      wait_exited(pid);
      unregister_group(pid);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  reaped_ = true;
  pid_ = -1;
}

}  // namespace korvane::process
