/*
 * Turns termination signals into a stop request and a delayed forced end, and counts continues.
 * The constructor blocks the watched signals and opens a signalfd for them, which a watcher thread
 * polls together with an eventfd that the destructor writes to. The first termination signal is
 * kept for the final raise and gives the poll a time limit; the count of continues is shared by
 * the whole program.
 */
#include "process/signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <system_error>

#include "process/groups.hpp"

namespace korvane::process {
namespace {

// What a group gets between SIGTERM and SIGKILL on the way out.
constexpr std::chrono::milliseconds kGroupGrace{500};

std::atomic<std::uint64_t> continued{0};

bool ignored(int sig) {
  struct sigaction current {};
  // With SA_SIGINFO set the handler is kept in another field, so sa_handler means something only
  // without the flag. A failed query counts as not ignored.
  return ::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

// The termination signals the program was not started ignoring, and SIGCONT.
sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (!ignored(sig)) sigaddset(&set, sig);
  }
  sigaddset(&set, SIGCONT);
  return set;
}

// The exit at the end is reached only if the signal did not end the process; for SIGTERM, 15, the
// status is then 143.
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

std::uint64_t continued_count() { return continued.load(std::memory_order_relaxed); }

TerminationSignals::TerminationSignals(std::chrono::milliseconds fallback) : fallback_(fallback) {
  const sigset_t set = watched_set();
  sigset_t old;
  // Blocking comes before the descriptor and the thread: a signal that arrives in between stays
  // pending until the watcher reads it, and the watcher inherits the mask.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  signal_fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  quit_fd_.reset(::eventfd(0, EFD_CLOEXEC));
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    start_error_ = std::string("no thread could be started to watch for signals: ") + e.what() +
                   " (a limit on processes or threads may be reached)";
  }
}

TerminationSignals::~TerminationSignals() {
  if (!watcher_.joinable()) return;
  const std::uint64_t one = 1;
  // The watcher never reads this eventfd, so it stays readable and the request holds even when
  // written before the poll begins.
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
    // A poll without a limit does not return 0, so a signal is already stored here.
    if (ready == 0) end_by_signal();  // the owner did not wind down in time
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd_.get(), &info, sizeof info) != sizeof info) continue;
      if (info.ssi_signo == SIGCONT) {
        continued.fetch_add(1, std::memory_order_relaxed);
      } else if (received_.load() == 0) {
        // Stored before the stop is requested, so that whoever the token wakes finds received()
        // set.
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
