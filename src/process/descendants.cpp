#include "process/descendants.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "process/stop_waker.hpp"

namespace korvane::process {
namespace {

// Without pidfds, how often members are looked at while waiting for them.
constexpr std::chrono::milliseconds kNoPidfdPoll{10};

std::optional<std::string> read_proc_file(const std::string& path) {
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
};

std::optional<ProcStat> read_stat(pid_t pid) {
  const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The state follows the parenthesised name, which may itself hold ") ".
  const auto close = text->rfind(')');
  if (close == std::string::npos || close + 4 >= text->size()) return std::nullopt;
  ProcStat stat{(*text)[close + 2], 0};
  stat.ppid = static_cast<pid_t>(std::strtol(text->c_str() + close + 4, nullptr, 10));
  return stat;
}

std::vector<pid_t> numeric_entries(const std::string& dir) {
  std::vector<pid_t> ids;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return ids;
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

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  if (!kernel_lists_children()) {
    for (pid_t other : numeric_entries("/proc")) {
      const auto stat = read_stat(other);
      if (stat && stat->ppid == pid) children.push_back(other);
    }
    return children;
  }
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task/";
  for (pid_t tid : numeric_entries(task_dir)) {
    const auto listed = read_proc_file(task_dir + std::to_string(tid) + "/children");
    if (!listed) continue;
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

bool Descendants::has(pid_t pid) const {
  return std::any_of(members_.begin(), members_.end(),
                     [pid](const Member& member) { return member.pid == pid; });
}

bool Descendants::refresh_exited(Member& member) {
  if (member.exited) return true;
  if (member.pidfd) {
    pollfd ready{member.pidfd.get(), POLLIN, 0};
    member.exited = ::poll(&ready, 1, 0) > 0;
  } else {
    const auto stat = read_stat(member.pid);
    member.exited = !stat || stat->state == 'Z' || stat->state == 'X';
  }
  return member.exited;
}

bool Descendants::pin(pid_t pid, pid_t parent) {
  const int fd = open_pidfd(pid);
  if (fd < 0 && errno != ENOSYS) return false;
  Member member{pid, Fd(fd)};
  // Opened first and checked after: a pidfd that still names a running process once the check
  // is done names the process the check read.
  const auto stat = read_stat(pid);
  if (!stat || stat->ppid != parent || refresh_exited(member)) return false;
  members_.push_back(std::move(member));
  return true;
}

void Descendants::add_tree_from(std::size_t first) {
  for (std::size_t i = first; i < members_.size(); ++i) {
    const pid_t parent = members_[i].pid;
    if (refresh_exited(members_[i])) continue;
    const std::size_t before = members_.size();
    for (pid_t child : children_of(parent)) {
      if (!has(child)) pin(child, parent);
    }
    // Once the parent is gone its id may have been handed on, and the list read may be a
    // stranger's; its real children went to a subreaper, where a later look finds them.
    if (refresh_exited(members_[i])) {
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(before), members_.end());
    }
  }
}

void Descendants::add_below(pid_t root) {
  const std::size_t first = members_.size();
  for (pid_t child : children_of(root)) {
    if (!has(child)) pin(child, root);
  }
  add_tree_from(first);
}

void Descendants::add_with_tree(pid_t pid, pid_t parent) {
  const std::size_t first = members_.size();
  if (!has(pid) && pin(pid, parent)) add_tree_from(first);
}

void Descendants::add_below_members() { add_tree_from(0); }

void Descendants::signal(int sig) {
  for (auto& member : members_) {
    if (refresh_exited(member)) continue;
    if (member.pidfd) {
      ::syscall(SYS_pidfd_send_signal, member.pidfd.get(), sig, nullptr, 0);
    } else {
      ::kill(member.pid, sig);
    }
  }
}

bool Descendants::wait_exited(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::vector<pollfd> watched;
    bool unwatched = false;
    for (auto& member : members_) {
      if (refresh_exited(member)) continue;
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

}  // namespace korvane::process
