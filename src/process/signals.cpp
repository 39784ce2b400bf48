#include "process/signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "process/groups.hpp"

namespace korvane::process {
namespace {

// What a group gets between SIGTERM and SIGKILL on the way out.
constexpr std::chrono::milliseconds kGroupGrace{500};

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void reraise(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::raise(sig);
  // Unblocking delivers the pending signal to this thread, which ends the process.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + sig);
}

}  // namespace

void ignore_write_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGXFSZ, &action, nullptr);
}

TerminationSignals::TerminationSignals(std::chrono::milliseconds fallback) : fallback_(fallback) {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  quit_fd_.reset(::eventfd(0, EFD_CLOEXEC));
  watcher_ = std::thread([this] { watch(); });
}

TerminationSignals::~TerminationSignals() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(quit_fd_.get(), &one, sizeof one);
  watcher_.join();
}

void TerminationSignals::watch() {
  pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {quit_fd_.get(), POLLIN, 0}};
  int timeout = -1;
  for (;;) {
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (ready == 0) end_by_signal();  // the owner did not wind down in time
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd_.get(), &info, sizeof info) == sizeof info && received_.load() == 0) {
        received_.store(static_cast<int>(info.ssi_signo));
        stop_.request_stop();
        timeout = static_cast<int>(fallback_.count());
      }
    }
  }
}

void TerminationSignals::end_by_signal() {
  end_all_groups(kGroupGrace);
  reraise(received_.load());
}

}  // namespace korvane::process
