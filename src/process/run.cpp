#include "process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "process/signals.hpp"
#include "process/started_run.hpp"
#include "process/stop_waker.hpp"

namespace korvane::process {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Without a pidfd, how often the child is looked at while its pipes are quiet.
constexpr int kQuietExitPollMs = 10;
// The longest wait of a command with a time limit: what a stop of the program adds to the limit
// beyond the stop itself.
constexpr int kLongestWaitMs = 1000;

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<std::chrono::steady_clock::duration> timeout) {
  if (!timeout) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (*timeout > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + *timeout;
}

// Reads what is available from `fd`; false with errno set on a read error. Closes the fd at
// end of file.
bool drain(Fd& fd, Capture& capture, std::size_t max_capture, char* buffer) {
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, kReadChunk);
    if (n > 0) {
      auto got = static_cast<std::size_t>(n);
      capture.total += got;
      if (capture.bytes.size() < max_capture) {
        capture.bytes.append(buffer, std::min(got, max_capture - capture.bytes.size()));
      }
      continue;
    }
    if (n == 0) {
      fd.reset();
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

tl::expected<Child, Error> start_piped(const Command& command) {
  auto child = Child::spawn(command, StdioSetup{Stdio::kNull, Stdio::kPipe, Stdio::kPipe});
  if (!child) return tl::unexpected(child.error());
  ::fcntl(child->stdout_pipe().get(), F_SETFL, O_NONBLOCK);
  ::fcntl(child->stderr_pipe().get(), F_SETFL, O_NONBLOCK);
  return child;
}

// Reads both pipes of a child from start_piped to their end and reaps it.
tl::expected<RunOutput, Error> collect(
    Child* child, std::optional<std::chrono::steady_clock::time_point> deadline,
    const RunOptions& options, std::stop_token stop) {
  RunOutput output;
  output.pid = child->pid();
  Fd& out = child->stdout_pipe();
  Fd& err = child->stderr_pipe();

  StopWaker waker(stop);
  std::string buffer(kReadChunk, '\0');
  std::optional<ExitStatus> exited;
  auto abandon = [&](Error::Kind kind) {
    child->kill_group(options.kill_grace);
    return tl::unexpected(Error{kind, 0, output.pid});
  };

  // Time the program spent stopped (SIGSTOP, Ctrl-Z) is not the command's: a wait across which
  // the program was continued moves the deadline by the whole wait, which is kept short so that
  // little else is counted.
  std::uint64_t continued = continued_count();
  auto looked_at = std::chrono::steady_clock::now();
  auto read_pipes = [&]() -> bool {
    for (int i = 0; i < 2; ++i) {
      Fd& fd = i == 0 ? out : err;
      if (fd && !drain(fd, i == 0 ? output.out : output.err, options.max_capture, buffer.data())) {
        return false;
      }
    }
    return true;
  };

  while (out || err || !exited) {
    if (stop.stop_requested()) return abandon(Error::Kind::kStopped);
    int timeout = poll_timeout_ms(deadline);
    if (deadline && timeout == 0) {
      // What the command finished within its time is its result, read or not.
      if (read_pipes() && !exited) exited = child->poll_exit();
      if (!out && !err && exited) break;
      return abandon(Error::Kind::kTimedOut);
    }
    if (deadline && (timeout < 0 || timeout > kLongestWaitMs)) timeout = kLongestWaitMs;
    bool watch_exit = !exited && child->exit_fd() >= 0;
    if (!exited && !watch_exit && (timeout < 0 || timeout > kQuietExitPollMs)) {
      timeout = kQuietExitPollMs;
    }

    const auto wait_began = std::chrono::steady_clock::now();
    pollfd fds[4] = {{out.get(), POLLIN, 0},
                     {err.get(), POLLIN, 0},
                     {watch_exit ? child->exit_fd() : -1, POLLIN, 0},
                     {waker.fd(), POLLIN, 0}};
    if (::poll(fds, 4, timeout) < 0 && errno != EINTR) {
      int e = errno;
      child->kill_group(options.kill_grace);
      return tl::unexpected(Error{Error::Kind::kIo, e, output.pid});
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      Capture& capture = i == 0 ? output.out : output.err;
      if (!drain(fd, capture, options.max_capture, buffer.data())) {
        int e = errno;
        child->kill_group(options.kill_grace);
        return tl::unexpected(Error{Error::Kind::kIo, e, output.pid});
      }
    }
    if (!exited) exited = child->poll_exit();
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      const auto extend = [&](std::chrono::steady_clock::duration gap) {
        *deadline = *deadline > std::chrono::steady_clock::time_point::max() - gap
                        ? std::chrono::steady_clock::time_point::max()
                        : *deadline + gap;
      };
      // The thread that counts SIGCONT may run only after this one does: a wait that overran
      // what it asked by more than a whole wait was a stop too, whichever thread woke first.
      const auto overrun = (now - wait_began) - std::chrono::milliseconds(timeout);
      if (const std::uint64_t seen = continued_count(); seen != continued) {
        continued = seen;
        extend(now - looked_at);
      } else if (overrun > std::chrono::milliseconds(kLongestWaitMs)) {
        extend(overrun);
      }
      looked_at = now;
    }
  }
  output.status = child->reap();
  return output;
}

}  // namespace

tl::expected<RunOutput, Error> run(const Command& command, const RunOptions& options,
                                   std::stop_token stop) {
  auto deadline = deadline_after(options.timeout);
  auto child = start_piped(command);
  if (!child) return tl::unexpected(child.error());
  return collect(&*child, deadline, options, std::move(stop));
}

tl::expected<StartedRun, Error> StartedRun::start(const Command& command) {
  auto child = start_piped(command);
  if (!child) return tl::unexpected(child.error());
  return StartedRun(std::move(*child));
}

tl::expected<RunOutput, Error> StartedRun::finish(const RunOptions& options,
                                                  std::stop_token stop) && {
  return collect(&child_, deadline_after(options.timeout), options, std::move(stop));
}

tl::expected<pid_t, Error> spawn_detached(const Command& command) {
  auto child = Child::spawn(command, StdioSetup{Stdio::kNull, Stdio::kNull, Stdio::kNull});
  if (!child) return tl::unexpected(child.error());
  pid_t pid = child->pid();
  child->detach();
  return pid;
}

}  // namespace korvane::process
