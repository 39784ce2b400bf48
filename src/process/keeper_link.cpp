#include "process/keeper_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "process/child.hpp"
#include "process/descendants.hpp"
#include "process/keeper.hpp"

namespace korvane::process {
namespace {

// How long a keeper let go may take to end what is left below it before it is killed.
constexpr std::chrono::milliseconds kKeeperEndWait{3000};

struct KeeperLink {
  std::mutex mutex;
  Fd channel;  // our end of its socket; empty while no keeper runs
  Fd pidfd;
  pid_t pid = -1;
  void* stack = nullptr;       // mapped once, reused by every keeper
  std::vector<pid_t> reapers;  // started through it and not gone yet
};

// Never destroyed: detached commands' threads may still start or end work while the program
// exits.
KeeperLink& the_link() {
  static auto* link = new KeeperLink;
  return *link;
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

bool read_all(int fd, void* record, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, record, size);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

bool send_request(int channel, const KeeperRequest& request, std::span<const int> fds) {
  iovec part{const_cast<KeeperRequest*>(&request), sizeof request};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kKeeperRequestDescriptors)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    if (::sendmsg(channel, &message, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Waits for the keeper to be gone, at most `wait` before it is killed, and reaps it unless the
// program's reaping of orphans did. With the lock held.
void reap_keeper(KeeperLink& link, std::chrono::milliseconds wait) {
  if (link.pidfd) {
    pollfd gone{link.pidfd.get(), POLLIN, 0};
    if (::poll(&gone, 1, static_cast<int>(wait.count())) == 0) {
      ::syscall(SYS_pidfd_send_signal, link.pidfd.get(), SIGKILL, nullptr, 0);
    }
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(link.pidfd.get()), &info,
                    WEXITED) != 0 &&
           errno == EINTR) {
    }
  } else if (link.pid > 0) {
    // Without pidfds: only if it has exited, lest its id be someone else's by now.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(link.pid), &info, WEXITED | WNOHANG);
  }
  link.pidfd.reset();
  link.pid = -1;
}

// Its socket broke: the keeper is gone (killed); what it kept went to the program.
void forget_keeper(KeeperLink& link) {
  link.channel.reset();
  reap_keeper(link, std::chrono::milliseconds(0));
}

// Starts the keeper unless it runs. With the lock held; false with errno set.
bool ensure_keeper(KeeperLink& link) {
  if (link.channel) return true;
  const std::size_t guard = page_size();
  if (link.stack == nullptr) {
    void* stack = ::mmap(nullptr, guard + kKeeperStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return false;
    if (::mprotect(stack, guard, PROT_NONE) != 0) {
      const int error = errno;
      ::munmap(stack, guard + kKeeperStackSize);
      errno = error;
      return false;
    }
    link.stack = stack;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  Fd ours(ends[0]), theirs(ends[1]);
  KeeperPlan plan{theirs.get(), kDefaultKillGrace.count(), reaper_stack_layout()};
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const long pid = start_keeper(link.stack, guard, &plan);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  theirs.reset();
  if (pid < 0) {
    errno = static_cast<int>(-pid);
    return false;
  }
  link.pid = static_cast<pid_t>(pid);
  link.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, link.pid, 0)));
  if (link.pidfd) ::fcntl(link.pidfd.get(), F_SETFD, FD_CLOEXEC);
  // Its first word: it has read its plan.
  int word = -1;
  if (!read_all(ours.get(), &word, sizeof word) || word != 0) {
    reap_keeper(link, std::chrono::milliseconds(0));
    errno = ECHILD;
    return false;
  }
  link.channel = std::move(ours);
  return true;
}

}  // namespace

const ReaperStack& reaper_stack_layout() {
  static const ReaperStack layout = reaper_stack_for(static_cast<unsigned long>(page_size()));
  return layout;
}

pid_t start_reaper_through_keeper(void* stack, ReaperPlan& plan, std::span<const int> descriptors) {
  KeeperLink& link = the_link();
  std::lock_guard lock(link.mutex);
  // A keeper found gone is replaced once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ensure_keeper(link)) return -1;
    const KeeperRequest request{KeeperRequest::kStartReaper, &plan, stack};
    long result = 0;
    if (!send_request(link.channel.get(), request, descriptors)) {
      if (errno != EPIPE && errno != ECONNRESET) return -1;
    } else if (read_all(link.channel.get(), &result, sizeof result)) {
      if (result >= 0) {
        link.reapers.push_back(static_cast<pid_t>(result));
        return static_cast<pid_t>(result);
      }
      errno = static_cast<int>(-result);
      return -1;
    }
    forget_keeper(link);
  }
  errno = ECHILD;
  return -1;
}

void hand_over_output(Fd& out, Fd& err) {
  std::vector<int> fds;
  for (const Fd* fd : {&out, &err}) {
    if (*fd) fds.push_back(fd->get());
  }
  if (!fds.empty()) {
    KeeperLink& link = the_link();
    std::lock_guard lock(link.mutex);
    if (link.channel) {
      send_request(link.channel.get(), KeeperRequest{KeeperRequest::kDrain, nullptr, nullptr}, fds);
    }
  }
  out.reset();
  err.reset();
}

void reaper_gone(pid_t reaper) {
  KeeperLink& link = the_link();
  std::lock_guard lock(link.mutex);
  std::erase(link.reapers, reaper);
}

bool keeper_keeps_any() {
  pid_t keeper;
  std::vector<pid_t> reapers;
  {
    KeeperLink& link = the_link();
    std::lock_guard lock(link.mutex);
    if (!link.channel) return false;
    keeper = link.pid;
    reapers = link.reapers;
  }
  return has_live_child(keeper, reapers);
}

pid_t keeper_pid() {
  KeeperLink& link = the_link();
  std::lock_guard lock(link.mutex);
  return link.channel ? link.pid : -1;
}

void stop_keeper() {
  KeeperLink& link = the_link();
  std::lock_guard lock(link.mutex);
  if (!link.channel) return;
  link.channel.reset();
  reap_keeper(link, kKeeperEndWait);
}

}  // namespace korvane::process
