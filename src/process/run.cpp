#include "process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "process/keeper_link.hpp"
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
// How long the output of a command whose shell has ended may still take: what was in flight when
// it ended. A process it left that holds the output open beyond that runs on without it.
constexpr std::chrono::milliseconds kOutputInFlight{1000};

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

using Clock = std::chrono::steady_clock;

// `at` moved on by `gap`, saturated; nothing stays nothing.
void postpone(std::optional<Clock::time_point>& at, Clock::duration gap) {
  if (!at) return;
  *at = *at > Clock::time_point::max() - gap ? Clock::time_point::max() : *at + gap;
}

// One child's output and end, read together until both pipes end and it has exited.
class Collection {
 public:
  Collection(Child* child, std::optional<Clock::time_point> deadline, const RunOptions& options,
             std::stop_token stop)
      : child_(child),
        deadline_(deadline),
        options_(options),
        stop_(std::move(stop)),
        waker_(stop_),
        buffer_(kReadChunk, '\0'),
        continued_(continued_count()),
        looked_at_(Clock::now()) {
    output_.pid = child->pid();
  }

  tl::expected<RunOutput, Error> run() {
    while (out() || err() || !exited_) {
      if (stop_.stop_requested()) return abandon(Error::Kind::kStopped);
      const auto now = Clock::now();
      if (exited_ && now >= *settle_by_) {
        // What the command left running holds its output: it runs on, and the keeper takes the
        // rest of what it writes.
        if (!read_pipes()) return failed(errno);
        output_.output_held = out() || err();
        hand_over_output(out(), err());
        break;
      }
      if (!exited_ && deadline_ && now >= *deadline_) {
        // What the command finished within its time is its result, read or not.
        if (!read_pipes()) return failed(errno);
        note_exit();
        if (!exited_) return abandon(Error::Kind::kTimedOut);
        continue;
      }
      if (const int error = wait(); error != 0) return failed(error);
    }
    output_.status = child_->reap();
    return std::move(output_);
  }

 private:
  Fd& out() { return child_->stdout_pipe(); }
  Fd& err() { return child_->stderr_pipe(); }

  tl::expected<RunOutput, Error> abandon(Error::Kind kind) {
    child_->kill_group(options_.kill_grace);
    return tl::unexpected(Error{kind, 0, output_.pid});
  }

  tl::expected<RunOutput, Error> failed(int error) {
    child_->kill_group(options_.kill_grace);
    return tl::unexpected(Error{Error::Kind::kIo, error, output_.pid});
  }

  // Reads what both pipes hold; false with errno set on a read error.
  bool read_pipes() {
    for (Fd* fd : {&out(), &err()}) {
      Capture& capture = fd == &out() ? output_.out : output_.err;
      if (*fd && !drain(*fd, capture, options_.max_capture, buffer_.data())) return false;
    }
    return true;
  }

  // Takes the shell's status once it has one; from then on the output may take a moment more.
  void note_exit() {
    if (exited_) return;
    exited_ = child_->poll_exit();
    if (exited_) settle_by_ = Clock::now() + kOutputInFlight;
  }

  // How long the next wait may be: until the deadline or the end of the output's moment, at
  // most kLongestWaitMs with a deadline (so that a stop of the program is seen), and a quiet
  // look at the child's exit without a descriptor that tells it.
  int wait_timeout_ms() const {
    int timeout = poll_timeout_ms(exited_ ? settle_by_ : deadline_);
    if (deadline_ && (timeout < 0 || timeout > kLongestWaitMs)) timeout = kLongestWaitMs;
    if (!exited_ && child_->exit_fd() < 0 && (timeout < 0 || timeout > kQuietExitPollMs)) {
      timeout = kQuietExitPollMs;
    }
    return timeout;
  }

  // Waits for output, the child's exit or a stop, and reads what came; 0 or the errno of a
  // failed wait or read.
  int wait() {
    const int timeout = wait_timeout_ms();
    const bool watch_exit = !exited_ && child_->exit_fd() >= 0;
    const auto wait_began = Clock::now();
    pollfd fds[4] = {{out().get(), POLLIN, 0},
                     {err().get(), POLLIN, 0},
                     {watch_exit ? child_->exit_fd() : -1, POLLIN, 0},
                     {waker_.fd(), POLLIN, 0}};
    if (::poll(fds, 4, timeout) < 0 && errno != EINTR) return errno;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out() : err();
      if (!drain(fd, i == 0 ? output_.out : output_.err, options_.max_capture, buffer_.data())) {
        return errno;
      }
    }
    note_exit();
    count_stops(wait_began, timeout);
    return 0;
  }

  // Time the program spent stopped (SIGSTOP, Ctrl-Z) is not the command's: a wait across which
  // the program was continued moves the deadline by the whole wait, which is kept short so that
  // little else is counted. The thread that counts SIGCONT may run only after this one does: a
  // wait that overran what it asked by more than a whole wait was a stop too, whichever thread
  // woke first.
  void count_stops(Clock::time_point wait_began, int timeout) {
    const auto now = Clock::now();
    const auto overrun = (now - wait_began) - std::chrono::milliseconds(timeout);
    std::optional<Clock::duration> stopped;
    if (const std::uint64_t seen = continued_count(); seen != continued_) {
      continued_ = seen;
      stopped = now - looked_at_;
    } else if (timeout >= 0 && overrun > std::chrono::milliseconds(kLongestWaitMs)) {
      stopped = overrun;
    }
    if (stopped) {
      postpone(deadline_, *stopped);
      postpone(settle_by_, *stopped);
    }
    looked_at_ = now;
  }

  Child* child_;
  std::optional<Clock::time_point> deadline_;
  const RunOptions& options_;
  std::stop_token stop_;
  StopWaker waker_;
  std::string buffer_;
  RunOutput output_;
  std::optional<ExitStatus> exited_;
  std::optional<Clock::time_point> settle_by_;
  std::uint64_t continued_;
  Clock::time_point looked_at_;
};

// Reads both pipes of a child from start_piped to their end and reaps it.
tl::expected<RunOutput, Error> collect(Child* child, std::optional<Clock::time_point> deadline,
                                       const RunOptions& options, std::stop_token stop) {
  return Collection(child, deadline, options, std::move(stop)).run();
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
