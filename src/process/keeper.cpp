// The keeper (see keeper.hpp), run in a child that shares our memory. Built as reaper.cpp is,
// without the C library's calls, the stack protector and the sanitizers; only system calls, made
// here; nothing allocates, and the compiler may call nothing (a test reads the objects' symbols).
#include "process/keeper.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "process/bare.hpp"

namespace korvane::process {
namespace {

using namespace bare;

// The first places of the poll list: the program's socket and the child exits; the drained
// pipes follow.
constexpr int kFixedSlots = 2;

// Everything the keeper keeps, on its own stack.
struct Keeper {
  int channel;
  long child_exits;
  long grace_ms;
  ReaperStack reaper_stack;
  pollfd fds[kFixedSlots + kKeeperDrainSlots];
  int count;
};

// One request and the descriptors sent beside it (in `fds`, `fd_count` of them; fewer than were
// sent when there was no room). The request's size, 0 at the end of the socket, or -errno.
long receive(int channel, KeeperRequest& request, int* fds, int& fd_count) {
  iovec part;
  part.iov_base = &request;
  part.iov_len = sizeof request;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kKeeperRequestDescriptors)];
  msghdr message;
  message.msg_name = nullptr;
  message.msg_namelen = 0;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  message.msg_flags = 0;
  long n;
  do {
    n = call(__NR_recvmsg, channel, &message, MSG_CMSG_CLOEXEC);
  } while (n == -EINTR);
  fd_count = 0;
  // One control message at most is ever sent.
  const cmsghdr* rights = CMSG_FIRSTHDR(&message);
  if (n > 0 && rights != nullptr && rights->cmsg_level == SOL_SOCKET &&
      rights->cmsg_type == SCM_RIGHTS) {
    const int* given = reinterpret_cast<const int*>(CMSG_DATA(rights));
    const long count = static_cast<long>((rights->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (long i = 0; i < count && i < kKeeperRequestDescriptors; ++i) fds[fd_count++] = given[i];
  }
  return n;
}

// Starts a command's reaper with the descriptors given for its plan; answers with its pid or
// -errno.
void start_command_reaper(const Keeper& keeper, const KeeperRequest& request, const int* fds,
                          int fd_count) {
  long result = -EPROTO;
  ReaperPlan& plan = *request.plan;
  int needed = 1;
  for (int target = 0; target < 3; ++target) {
    if (plan.streams[target].how != ReaperPlan::Stream::kNull) ++needed;
  }
  if (fd_count == needed) {
    plan.channel = fds[0];
    int next = 1;
    for (int target = 0; target < 3; ++target) {
      if (plan.streams[target].how == ReaperPlan::Stream::kNull) continue;
      // Ours now, wherever the program had it: placed at its target as a pipe's end is.
      plan.streams[target].how = ReaperPlan::Stream::kPipe;
      plan.streams[target].fd = fds[next++];
    }
    result = start_reaper(request.stack, keeper.reaper_stack, &plan);
  }
  // The reaper has copies of its own.
  for (int i = 0; i < fd_count; ++i) call(__NR_close, fds[i]);
  write_all(keeper.channel, &result, sizeof result);
}

// Takes pipes to drain; those beyond the room there is are closed.
void take_pipes(Keeper& keeper, const int* fds, int fd_count) {
  for (int i = 0; i < fd_count; ++i) {
    if (keeper.count == kFixedSlots + kKeeperDrainSlots) {
      call(__NR_close, fds[i]);
      continue;
    }
    call(__NR_fcntl, fds[i], F_SETFL, O_NONBLOCK);
    pollfd& slot = keeper.fds[keeper.count++];
    slot.fd = fds[i];
    slot.events = POLLIN;
    slot.revents = 0;
  }
}

// Reads away what the ready pipes hold, and closes those at their end.
void drain_pipes(Keeper& keeper) {
  char buffer[16 * 1024];
  int kept = kFixedSlots;
  for (int i = kFixedSlots; i < keeper.count; ++i) {
    pollfd& slot = keeper.fds[i];
    bool open = true;
    if (slot.revents != 0) {
      for (;;) {
        const long n = call(__NR_read, slot.fd, buffer, sizeof buffer);
        if (n > 0 || n == -EINTR) continue;
        open = n == -EAGAIN;
        break;
      }
    }
    if (!open) {
      call(__NR_close, slot.fd);
      continue;
    }
    if (kept != i) {
      keeper.fds[kept].fd = slot.fd;
      keeper.fds[kept].events = POLLIN;
    }
    keeper.fds[kept].revents = 0;
    ++kept;
  }
  keeper.count = kept;
}

[[noreturn]] void keep(Keeper& keeper) {
  for (;;) {
    reap_exited();
    for (int i = 0; i < keeper.count; ++i) keeper.fds[i].revents = 0;
    // Without a signalfd, a look every 100 ms.
    const long ready = call(__NR_ppoll, keeper.fds, keeper.count,
                            keeper.child_exits < 0 ? &kTick : nullptr, nullptr, kSigsetSize);
    if (ready < 0 && ready != -EINTR) exit_now(0);
    if (ready <= 0) continue;
    if (keeper.fds[1].revents != 0) drain_exits(keeper.child_exits);
    if (keeper.count > kFixedSlots) drain_pipes(keeper);
    if (keeper.fds[0].revents == 0) continue;
    KeeperRequest request;
    int fds[kKeeperRequestDescriptors];
    int fd_count = 0;
    const long received = receive(keeper.channel, request, fds, fd_count);
    if (received <= 0 && received != -EAGAIN) {
      // The program is gone, or let us go: nothing of the run outlives it.
      end_everything(0, keeper.child_exits, keeper.grace_ms);
      exit_now(0);
    }
    const bool whole = received == static_cast<long>(sizeof request);
    if (whole && request.kind == KeeperRequest::kDrain) {
      take_pipes(keeper, fds, fd_count);
    } else if (whole && request.kind == KeeperRequest::kStartReaper) {
      start_command_reaper(keeper, request, fds, fd_count);
    } else {
      // Not a request of ours: its descriptors go.
      for (int i = 0; i < fd_count; ++i) call(__NR_close, fds[i]);
    }
  }
}

[[noreturn]] void keeper_main(void* argument) {
  const KeeperPlan& plan = *static_cast<const KeeperPlan*>(argument);
  // `ps` and `top` tell it from the program, whose memory and command line it shows.
  call(__NR_prctl, PR_SET_NAME, "korvane-keeper", 0, 0, 0);
  reset_signals();
  Keeper keeper;
  keeper.channel = plan.channel;
  keeper.grace_ms = plan.grace_ms;
  keeper.reaper_stack.guard = plan.reaper_stack.guard;
  keeper.reaper_stack.shell = plan.reaper_stack.shell;
  keeper.reaper_stack.own = plan.reaper_stack.own;
  const int only_ours[1] = {keeper.channel};
  close_all_but(only_ours, 1);
  // Out of the program's group: a terminal's signals to it are not ours.
  call(__NR_setpgid, 0, 0);
  call(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  KernelSigaction children;
  keeper.child_exits = watch_child_exits(children);
  keeper.fds[0].fd = keeper.channel;
  keeper.fds[0].events = POLLIN;
  keeper.fds[1].fd = static_cast<int>(keeper.child_exits);
  keeper.fds[1].events = POLLIN;
  keeper.count = kFixedSlots;
  // From here on `plan` may be gone.
  const int ready = 0;
  write_all(keeper.channel, &ready, sizeof ready);
  keep(keeper);
}

}  // namespace

long start_keeper(void* stack, unsigned long guard, const KeeperPlan* plan) {
  char* const top = static_cast<char*>(stack) + guard + kKeeperStackSize;
  // Not CLONE_THREAD: a process of its own, our child, that outlives the thread that started it.
  return korvane_clone_sharing_memory(top, &keeper_main, const_cast<KeeperPlan*>(plan),
                                      CLONE_VM | SIGCHLD);
}

}  // namespace korvane::process
