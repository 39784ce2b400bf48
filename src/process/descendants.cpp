#include "process/descendants.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "process/stop_waker.hpp"

namespace korvane::process {
namespace {

// Without pidfds, how often members are looked at while waiting for them.
constexpr std::chrono::milliseconds kNoPidfdPoll{10};

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

std::atomic<std::uint64_t> proc_opens{0};

// The file's text; none with errno set when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path) {
  proc_opens.fetch_add(1, std::memory_order_relaxed);
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

struct ProcStat {
  char state;
  pid_t ppid;
  pid_t pgrp;
};

std::optional<ProcStat> read_stat(pid_t pid) {
  const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The state follows the parenthesised name, which may itself hold ") ".
  const auto close = text->rfind(')');
  if (close == std::string::npos || close + 4 >= text->size()) return std::nullopt;
  ProcStat stat{(*text)[close + 2], 0, 0};
  char* end = nullptr;
  stat.ppid = static_cast<pid_t>(std::strtol(text->c_str() + close + 4, &end, 10));
  stat.pgrp = static_cast<pid_t>(std::strtol(end, nullptr, 10));
  return stat;
}

bool has_exited(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

// The numeric entries of `dir`; notes in `fell_short` a listing that could not be opened for
// want of descriptors.
std::vector<pid_t> numeric_entries(const std::string& dir, bool& fell_short) {
  std::vector<pid_t> ids;
  proc_opens.fetch_add(1, std::memory_order_relaxed);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    if (out_of_descriptors(errno)) fell_short = true;
    return ids;
  }
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
  }
  ::closedir(listing);
  return ids;
}

bool kernel_lists_children() {
  static const bool lists = ::access("/proc/thread-self/children", R_OK) == 0;
  return lists;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<pid_t> list_children(pid_t pid, bool& fell_short) {
  std::vector<pid_t> children;
  if (!kernel_lists_children()) {
    for (pid_t other : numeric_entries("/proc", fell_short)) {
      const auto stat = read_stat(other);
      if (stat && stat->ppid == pid) children.push_back(other);
    }
    return children;
  }
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task/";
  for (pid_t tid : numeric_entries(task_dir, fell_short)) {
    const auto listed = read_proc_file(task_dir + std::to_string(tid) + "/children");
    if (!listed) {
      if (out_of_descriptors(errno)) fell_short = true;
      continue;
    }
    const char* at = listed->c_str();
    for (;;) {
      char* end = nullptr;
      const long child = std::strtol(at, &end, 10);
      if (end == at) break;
      children.push_back(static_cast<pid_t>(child));
      at = end;
    }
  }
  return children;
}

// Whether `pid` has one of `pipes` open; notes in `fell_short` a listing that could not be
// opened for want of descriptors.
bool holds_pipe(pid_t pid, std::span<const ino_t> pipes, bool& fell_short) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  proc_opens.fetch_add(1, std::memory_order_relaxed);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    if (out_of_descriptors(errno)) fell_short = true;
    return false;
  }
  constexpr std::string_view kPipe = "pipe:[";
  bool holds = false;
  while (const dirent* entry = ::readdir(listing)) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target - 1);
    if (n <= static_cast<ssize_t>(kPipe.size())) continue;
    target[n] = '\0';
    if (std::string_view(target, kPipe.size()) != kPipe) continue;
    const auto inode = static_cast<ino_t>(std::strtoull(target + kPipe.size(), nullptr, 10));
    if (std::find(pipes.begin(), pipes.end(), inode) != pipes.end()) {
      holds = true;
      break;
    }
  }
  ::closedir(listing);
  return holds;
}

}  // namespace

std::uint64_t proc_files_opened() { return proc_opens.load(std::memory_order_relaxed); }

std::vector<pid_t> children_of(pid_t pid) {
  bool fell_short = false;
  return list_children(pid, fell_short);
}

bool has_live_child(pid_t pid, std::span<const pid_t> except) {
  for (const pid_t child : children_of(pid)) {
    if (std::find(except.begin(), except.end(), child) != except.end()) continue;
    const auto stat = read_stat(child);
    if (stat && !has_exited(*stat)) return true;
  }
  return false;
}

std::vector<HeldChild> hold_children(pid_t pid) {
  std::vector<HeldChild> held;
  bool fell_short = false;
  for (pid_t child : list_children(pid, fell_short)) {
    Fd pidfd(open_pidfd(child));
    if (!pidfd) continue;
    // Opened first and checked after, as pin() does: still a child of pid, it is the one found.
    const auto stat = read_stat(child);
    if (stat && stat->ppid == pid) held.push_back({child, std::move(pidfd)});
  }
  return held;
}

bool group_has_live_member(std::span<const pid_t> pgids) {
  if (pgids.empty()) return false;
  bool fell_short = false;
  for (pid_t pid : numeric_entries("/proc", fell_short)) {
    const auto stat = read_stat(pid);
    if (stat && !has_exited(*stat) &&
        std::find(pgids.begin(), pgids.end(), stat->pgrp) != pgids.end()) {
      return true;
    }
  }
  return false;
}

bool Descendants::has(pid_t pid) const {
  return std::any_of(members_.begin(), members_.end(),
                     [pid](const Member& member) { return member.pid == pid; });
}

bool Descendants::take_shortage() { return std::exchange(short_, false); }

std::vector<pid_t> Descendants::children(pid_t pid) { return list_children(pid, short_); }

bool Descendants::refresh_exited(Member& member) {
  if (member.exited) return true;
  if (member.pidfd) {
    pollfd ready{member.pidfd.get(), POLLIN, 0};
    member.exited = ::poll(&ready, 1, 0) > 0;
  } else {
    const auto stat = read_stat(member.pid);
    member.exited = !stat || has_exited(*stat);
  }
  // Its descriptor goes back for the next process a look finds.
  if (member.exited) member.pidfd.reset();
  return member.exited;
}

void Descendants::forget_exited() {
  for (auto& member : members_) refresh_exited(member);
  const auto gone = std::remove_if(members_.begin(), members_.end(),
                                   [](const Member& member) { return member.exited; });
  exits_ += static_cast<std::size_t>(members_.end() - gone);
  members_.erase(gone, members_.end());
}

bool Descendants::pin(pid_t pid, pid_t parent, Member& member) {
  const int fd = open_pidfd(pid);
  if (fd < 0) {
    if (out_of_descriptors(errno)) short_ = true;
    if (errno != ENOSYS) return false;
  }
  member = Member{pid, Fd(fd)};
  // Opened first and checked after: a pidfd that still names a running process once the check
  // is done names the process the check read.
  const auto stat = read_stat(pid);
  if (!stat && out_of_descriptors(errno)) short_ = true;
  return stat && stat->ppid == parent && !refresh_exited(member);
}

bool Descendants::pin(pid_t pid, pid_t parent) {
  Member member;
  if (!pin(pid, parent, member)) return false;
  members_.push_back(std::move(member));
  return true;
}

void Descendants::add_tree_from(std::size_t first) {
  for (std::size_t i = first; i < members_.size(); ++i) {
    const pid_t parent = members_[i].pid;
    if (refresh_exited(members_[i])) continue;
    const std::size_t before = members_.size();
    for (pid_t child : children(parent)) {
      if (!has(child)) pin(child, parent);
    }
    // Once the parent is gone its id may have been handed on, and the list read may be a
    // stranger's; its real children went to a subreaper, where a later look finds them.
    if (refresh_exited(members_[i])) {
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(before), members_.end());
    }
  }
}

std::size_t Descendants::add_below(pid_t root) {
  forget_exited();
  const std::size_t first = members_.size();
  for (pid_t child : children(root)) {
    if (!has(child)) pin(child, root);
  }
  add_tree_from(first);
  return members_.size() - first;
}

std::size_t Descendants::add_with_tree(pid_t pid, pid_t parent) {
  forget_exited();
  const std::size_t first = members_.size();
  if (!has(pid) && pin(pid, parent)) add_tree_from(first);
  return members_.size() - first;
}

std::size_t Descendants::add_below_members() {
  forget_exited();
  const std::size_t first = members_.size();
  add_tree_from(0);
  return members_.size() - first;
}

std::size_t Descendants::add_holders_below(pid_t root, std::span<const ino_t> pipes) {
  forget_exited();
  const std::size_t first = members_.size();
  // Every process below `root` is looked at, each held only while its descriptors and children
  // are read, so the walk needs few descriptors however many processes there are.
  std::vector<std::pair<pid_t, pid_t>> walk;  // pid, parent
  for (pid_t child : children(root)) walk.emplace_back(child, root);
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const auto [pid, parent] = walk[i];
    Member candidate;
    if (!pin(pid, parent, candidate)) continue;
    const std::size_t before = walk.size();
    for (pid_t child : children(pid)) walk.emplace_back(child, pid);
    const bool holds = !has(pid) && holds_pipe(pid, pipes, short_);
    // Read while it was held: if it still runs, the lists read were its own.
    if (refresh_exited(candidate)) {
      walk.resize(before);
    } else if (holds) {
      members_.push_back(std::move(candidate));
    }
  }
  add_tree_from(first);
  return members_.size() - first;
}

void Descendants::signal(int sig) {
  for (auto& member : members_) {
    if (member.pid == spared_ || refresh_exited(member) || member.signalled == sig) continue;
    member.signalled = sig;
    if (member.pidfd) {
      ::syscall(SYS_pidfd_send_signal, member.pidfd.get(), sig, nullptr, 0);
    } else {
      ::kill(member.pid, sig);
    }
  }
}

bool Descendants::wait_exited(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    forget_exited();
    std::vector<pollfd> watched;
    bool unwatched = false;
    for (auto& member : members_) {
      if (member.pid == spared_) continue;
      if (member.pidfd) {
        watched.push_back({member.pidfd.get(), POLLIN, 0});
      } else {
        unwatched = true;
      }
    }
    if (watched.empty() && !unwatched) return true;
    int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return false;
    if (unwatched && (timeout < 0 || timeout > kNoPidfdPoll.count())) {
      timeout = static_cast<int>(kNoPidfdPoll.count());
    }
    if (watched.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    } else {
      ::poll(watched.data(), watched.size(), timeout);
    }
  }
}

void Descendants::kill_in_passes(const std::function<std::size_t(Descendants&)>& look,
                                 std::chrono::milliseconds wait) {
  for (;;) {
    const std::size_t exits_before = exits_;
    take_shortage();
    const std::size_t added = look(*this);
    const bool fell_short = take_shortage();
    signal(SIGKILL);
    wait_exited(std::chrono::steady_clock::now() + wait);
    if (added == 0 && !fell_short) return;
    // Descriptors held by processes that do not die make no room for the rest.
    if (added == 0 && exits_ == exits_before) return;
  }
}

}  // namespace korvane::process
