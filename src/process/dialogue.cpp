#include "process/dialogue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "process/stop_waker.hpp"

namespace korvane::process {
namespace {

// Writes to a child that stopped reading fail with EPIPE on this thread rather than raise
// SIGPIPE, whether or not the program ignores it.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~PipeSignalHeld() {
    // A SIGPIPE raised meanwhile is taken here, not delivered once the mask is back.
    const timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t before_{};
};

}  // namespace

tl::expected<Dialogue, Error> Dialogue::start(
    const Command& command, std::optional<std::chrono::steady_clock::time_point> deadline,
    std::stop_token stop) {
  auto child = Child::spawn(command, StdioSetup{Stdio::kPipe, Stdio::kPipe, Stdio::kNull});
  if (!child) return tl::unexpected(child.error());
  ::fcntl(child->stdin_pipe().get(), F_SETFL, O_NONBLOCK);
  ::fcntl(child->stdout_pipe().get(), F_SETFL, O_NONBLOCK);
  return Dialogue(std::move(*child), deadline, std::move(stop));
}

Dialogue::~Dialogue() {
  // Moved from.
  if (child_.pid() <= 0) return;
  child_.close_stdin();
  // A child that read its input to the end exits on its own; one that does not is ended.
  if (child_.wait_exit(deadline_, stop_)) child_.reap();
}

tl::expected<std::string, Error> Dialogue::exchange(std::string_view questions, char end,
                                                    std::size_t ends) {
  std::size_t seen = 0;
  std::size_t cut = 0;
  // Counts only the new bytes, so a long answer read in many pieces is scanned once.
  return exchange(questions,
                  [&](std::string_view answer, std::size_t fresh) -> std::optional<std::size_t> {
                    for (std::size_t at = answer.size() - fresh; seen < ends; ++seen) {
                      at = answer.find(end, at);
                      if (at == std::string_view::npos) return std::nullopt;
                      cut = ++at;
                    }
                    return cut;
                  });
}

tl::expected<std::string, Error> Dialogue::exchange(std::string_view questions,
                                                    const Whole& whole) {
  if (failed_) return tl::unexpected(*failed_);
  const pid_t pid = child_.pid();
  auto fail = [&](Error error) {
    if (error.kind != Error::Kind::kIo || error.os_error != 0) child_.kill_group();
    failed_ = error;
    return tl::unexpected(error);
  };
  const PipeSignalHeld held;
  StopWaker waker(stop_);
  // What the child said past the last answer's end belongs to this one.
  std::string answer = std::exchange(early_, {});
  std::optional<std::size_t> cut = whole(answer, answer.size());
  char buffer[16 * 1024];
  while (!cut || !questions.empty()) {
    if (stop_.stop_requested()) return fail(Error{Error::Kind::kStopped, 0, pid});
    const int timeout = poll_timeout_ms(deadline_);
    if (deadline_ && timeout == 0) return fail(Error{Error::Kind::kTimedOut, 0, pid});
    pollfd fds[3] = {{questions.empty() ? -1 : child_.stdin_pipe().get(), POLLOUT, 0},
                     {child_.stdout_pipe().get(), POLLIN, 0},
                     {waker.fd(), POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      return fail(Error{Error::Kind::kIo, errno, pid, "waiting for an answer"});
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::write(fds[0].fd, questions.data(), questions.size());
      if (n > 0) {
        questions.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EINTR) {
        // The child stopped reading: what it said before it went may still complete the answer.
        questions = {};
      }
    }
    if (fds[1].revents == 0) continue;
    const ssize_t n = ::read(fds[1].fd, buffer, sizeof buffer);
    if (n == 0) return fail(Error{Error::Kind::kIo, 0, pid, "the answer ended early"});
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(Error{Error::Kind::kIo, errno, pid, "reading an answer"});
    }
    answer.append(buffer, static_cast<std::size_t>(n));
    if (!cut) cut = whole(answer, static_cast<std::size_t>(n));
  }
  early_ = answer.substr(*cut);
  answer.resize(*cut);
  return answer;
}

}  // namespace korvane::process
