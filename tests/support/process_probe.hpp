#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

namespace korvane::test {

// True while `pid` names a live process: /proc has it and it is not a zombie. Zombies count as
// gone because an orphan's zombie may linger until init gets round to reaping it.
bool process_alive(pid_t pid);

// The live processes (as process_alive counts them) that have `argument` among their arguments.
// Tests give the processes they start a unique argument, such as an odd sleep time, to find them
// wherever they went.
std::vector<pid_t> processes_with_argument(std::string_view argument);

// Runs `scenario` in a process of its own, started afresh from this binary (gtest's threadsafe
// death-test style) so that no thread of this one is in it, after making it the subreaper as the
// program entry does. Its exit code answers: 0 when it held, 77 when the kernel refuses a
// subreaper, any other the check that failed. Call it from the test's body.
int as_subreaper(const std::function<int()>& scenario);

// In a scenario of as_subreaper: from here on at most `more` further threads or processes start
// (a process limit met, as a pids cgroup or `ulimit -u` makes it). The limit on processes holds
// for every user but root, so a root scenario goes on as `nobody` (uid and gid 65534): what it
// writes to must be nobody's. Such scenarios of all test processes run one at a time, each until
// its process ends. False when the limit cannot be set.
bool limit_new_tasks(int more);

// The uid and gid limit_new_tasks turns root into.
inline constexpr uid_t kNobody = 65534;

// Polls `done` until it holds or `limit` passes; returns its last answer. A safety net for
// events that happen outside the test's control, never a measurement.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace korvane::test
