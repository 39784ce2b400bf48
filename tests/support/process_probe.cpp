/*
 * Lets tests look at processes through /proc, wait for a condition, and run a scenario in a child
 * process under a task limit. `processes_with_argument` builds on `process_alive`, and
 * `limit_new_tasks` is meant for the child that `as_subreaper` starts, because it changes the user
 * and limits of the whole calling process for good.
 */
#include "process_probe.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "files/file_io.hpp"
#include "process/groups.hpp"

namespace korvane::test {

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the parenthesised command name, which may itself hold ") ".
  auto close = line.rfind(')');
  // The state is two places after the last parenthesis: in "42 (a) b) S 1" that is the S. A line
  // too short to hold it counts as not alive.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::vector<pid_t> processes_with_argument(std::string_view argument) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read; its file then reads as empty.
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    auto read = files::read_fd(fd);
    ::close(fd);
    const std::string cmdline = read ? std::move(*read) : std::string();
    std::string_view rest = cmdline;
    bool has = false;
    while (!rest.empty() && !has) {
      const auto end = rest.find('\0');
      // Arguments are separated by NUL bytes and compared whole: "sleep\0007.25\000" matches
      // "7.25" but not "7". Without a closing NUL the rest is taken as the last argument.
      has = rest.substr(0, end) == argument;
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (has && process_alive(pid)) found.push_back(pid);
  }
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is asked at least once even with a limit of
  // zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int as_subreaper(const std::function<int()>& scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int code = -1;
  // The first argument runs in the child, the exit check in this process, which is why `code` can
  // be set there. The child runs the test again from its beginning up to this point, so whatever
  // stands before the call happens there too. A child killed by a signal gives -1; codes other
  // than 0 and 77 also fail the test.
  EXPECT_EXIT(
      ::_exit(process::become_subreaper() ? scenario() : 77),
      [&code](int status) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return code == 0 || code == 77;
      },
      "");
  return code;
}

bool limit_new_tasks(int more) {
  // Scenarios of other test processes (shards) run as the same user, and their tasks would use up
  // this one's room: one limited scenario at a time, each until its process ends.
  const int turn =
      ::open((std::filesystem::temp_directory_path() / "korvane-task-limit.lock").c_str(),
             O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // `turn` stays open on purpose: closing it would release the lock before the scenario is over.
  if (turn < 0 || ::flock(turn, LOCK_EX) != 0) return false;
  // Groups and gid must change before the uid, because after `setuid` the process lacks the right
  // to change them. The lock file is opened earlier for a like reason: with mode 0600, one made by
  // root could not be opened by `nobody`.
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
    return false;
  }
  // The limit counts every task of the user, ours among them.
  const std::string uid = std::to_string(::getuid());
  rlim_t tasks = 0;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code inner;
    for (const auto& task : std::filesystem::directory_iterator(process.path() / "task", inner)) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        // The first number after "Uid:" is the real uid, the one the kernel's process limit goes
        // by.
        std::istringstream fields(line.substr(4));
        std::string real;
        fields >> real;
        if (real == uid) ++tasks;
        break;
      }
    }
  }
  // With 12 tasks running and `more` at 2 the limit is 14. The hard limit is set as well, so an
  // unprivileged scenario cannot raise it again.
  const rlimit limit{tasks + static_cast<rlim_t>(more), tasks + static_cast<rlim_t>(more)};
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

}  // namespace korvane::test
