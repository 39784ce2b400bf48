#include "process/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process/descendants.hpp"
#include "process/groups.hpp"
#include "process/reaper.hpp"
#include "process/run.hpp"
#include "process_probe.hpp"
#include "temp_dir.hpp"

namespace korvane::process {
namespace {

using namespace std::chrono_literals;
using test::as_subreaper;
using test::eventually;
using test::process_alive;

// Reads stdout until a full line has arrived.
std::string read_line(Child& child) {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    auto n = child.read_stdout(std::span<char>(&c, 1));
    if (!n || *n == 0) break;
    line += c;
  }
  return line;
}

TEST(ProcessChild, TalksOverStdinAndStdout) {
  auto cat = Child::spawn(Command{"cat", {}}, StdioSetup{Stdio::kPipe, Stdio::kPipe, Stdio::kNull});
  ASSERT_TRUE(cat) << cat.error().to_string();
  ASSERT_TRUE(cat->write_stdin("hello\n"));
  EXPECT_EQ(read_line(*cat), "hello\n");
  cat->close_stdin();
  char c;
  EXPECT_EQ(cat->read_stdout(std::span<char>(&c, 1)).value_or(99), 0u);
  EXPECT_EQ(cat->reap().code, 0);
}

TEST(ProcessChild, WritingToAChildThatIsGoneFailsInsteadOfKilling) {
  auto child =
      Child::spawn(Command{"true", {}}, StdioSetup{Stdio::kPipe, Stdio::kNull, Stdio::kNull});
  ASSERT_TRUE(child);
  child->wait_exit(std::nullopt);
  signal(SIGPIPE, SIG_IGN);  // as the program entry does
  auto written = child->write_stdin("data");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_error, EPIPE);
}

TEST(ProcessChild, DroppingKillsTheWholeGroup) {
  pid_t leader, background;
  {
    auto sh = Child::spawn(Command{"sh", {"-c", "sleep 60 & echo $!; wait"}}, StdioSetup{});
    ASSERT_TRUE(sh);
    leader = sh->pid();
    background = std::stoi(read_line(*sh));
    ASSERT_TRUE(process_alive(background));
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader)));
  EXPECT_TRUE(eventually([&] { return !process_alive(background); }));
}

// A command's reaper runs in our memory with a copy of our descriptor table: it must drop every
// descriptor of ours, or a pipe we close would not reach end of file while the command runs.
TEST(ProcessChild, ACommandsReaperKeepsNoneOfOurDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Above the few places the reaper puts what it keeps.
  const int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 64);
  ASSERT_GE(write_end, 64);
  ::close(fds[1]);
  fds[1] = write_end;
  Command command{"sh", {"-c", "echo up; exec sleep 3201"}};
  command.adopt_orphans = true;
  auto child = Child::spawn(command, StdioSetup{Stdio::kNull, Stdio::kPipe, Stdio::kNull});
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_EQ(read_line(*child), "up\n");
  ::close(fds[1]);
  // Met at once unless someone else holds the write end; the command runs until killed.
  pollfd ready{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 30000), 1);
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
  EXPECT_EQ(child->kill_group().signal, SIGTERM);
}

// Commands started at once from several threads, each below a reaper in our memory: each gets
// its own output and status.
TEST(ProcessChild, CommandsStartedAtOnceKeepTheirOwnOutputAndStatus) {
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kEach; ++i) {
        const int code = (t * kEach + i) % 256;
        Command command{"sh",
                        {"-c", "echo " + std::to_string(code) + "; exit " + std::to_string(code)}};
        command.adopt_orphans = true;
        auto child = Child::spawn(command, StdioSetup{Stdio::kNull, Stdio::kPipe, Stdio::kNull});
        if (!child) {
          ++wrong;
          continue;
        }
        const std::string line = read_line(*child);
        if (line != std::to_string(code) + "\n" || child->reap().code != code) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A reaper started by hand on `stack` for `sh -c script`, the streams at /dev/null; our end of
// its socket.
struct HandStarted {
  long reaper = -1;
  int channel = -1;
};

HandStarted start_by_hand(void* stack, const ReaperStack& layout, const char* script) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return {};
  static char sh[] = "/bin/sh";
  static char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(script), nullptr};
  char* paths[] = {sh};
  ReaperPlan plan{};
  for (auto& stream : plan.streams) stream = {ReaperPlan::Stream::kNull, -1};
  plan.channel = sockets[1];
  plan.grace_ms = 500;
  plan.paths = paths;
  plan.path_count = 1;
  plan.argv = argv;
  plan.envp = environ;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const long reaper = start_reaper(stack, layout, &plan);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The plan is read until the first record: it must outlive it.
  pollfd first{sockets[0], POLLIN, 0};
  if (reaper > 0) ::poll(&first, 1, -1);
  ::close(sockets[1]);
  return {reaper, sockets[0]};
}

int read_int(int fd) {
  int value = 0;
  return ::read(fd, &value, sizeof value) == sizeof value ? value : INT32_MIN;
}

// A reaper's stack is laid out for the page size, so that on a kernel with 64 KiB pages the guard
// leaves the shell its room; a shell that dies before its exec (here, with no room at all) is a
// failed start with its cause, never a started command.
TEST(ProcessReaper, StartsOnEveryPageSizeAndReportsAShellThatDiedBeforeItsExec) {
  // A shell killed by its stack must not dump a core of our memory.
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  const rlimit no_core{0, core.rlim_max};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct Case {
    const char* name;
    ReaperStack layout;
    bool starts;
  };
  const Case cases[] = {
      {"4 KiB pages", reaper_stack_for(4096), true},
      {"64 KiB pages", reaper_stack_for(64 * 1024), true},
      {"no room for the shell", ReaperStack{4096, 0, kReaperStackPart}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* stack = ::mmap(nullptr, c.layout.size(), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    ASSERT_EQ(::mprotect(stack, c.layout.guard, PROT_NONE), 0);
    const HandStarted started = start_by_hand(stack, c.layout, "exit 7");
    ASSERT_GT(started.reaper, 0);
    const int first = read_int(started.channel);
    int reaper_status = 0;
    if (c.starts) {
      EXPECT_EQ(first, 0);
      EXPECT_GT(read_int(started.channel), 0);
      EXPECT_EQ(read_int(started.channel), 7 << 8);
      ASSERT_EQ(::send(started.channel, &kReleaseReaper, 1, MSG_NOSIGNAL), 1);
      char left = 9;
      EXPECT_EQ(::read(started.channel, &left, 1), 1);
      EXPECT_EQ(left, 0);
      ASSERT_EQ(::waitpid(static_cast<pid_t>(started.reaper), &reaper_status, 0), started.reaper);
      EXPECT_EQ(reaper_status, 0);
    } else {
      EXPECT_EQ(first, -SIGSEGV);
      // What Child::spawn makes of that record: the start's error, naming the signal.
      EXPECT_EQ(start_error_of(first).to_string(),
                "the command's shell was killed by signal 11 (SIGSEGV) before it could run the "
                "program");
      ASSERT_EQ(::waitpid(static_cast<pid_t>(started.reaper), &reaper_status, 0), started.reaper);
      EXPECT_EQ(reaper_status, 127 << 8);
    }
    ::close(started.channel);
    ::munmap(stack, c.layout.size());
  }
  ::setrlimit(RLIMIT_CORE, &core);
}

// Whether `command` starts with `stdio`, ended and dropped at once; below a reaper, it must
// print "ok".
bool starts(Command command, StdioSetup stdio) {
  auto child = Child::spawn(command, stdio);
  if (!child) return false;
  const bool printed = stdio.out != Stdio::kPipe || read_line(*child) == "ok\n";
  return child->reap().code == 0 && printed;
}

// A command needs no more free descriptors than a plain start: under a limit at which a plain
// start works, a command below a reaper starts too, detached or not.
TEST(ProcessReaper, ACommandNeedsNoMoreDescriptorsThanAPlainStart) {
  EXPECT_EQ(as_subreaper([] {
              Command plain{"sh", {"-c", "echo ok"}};
              Command below = plain;
              below.adopt_orphans = true;
              const StdioSetup piped{Stdio::kNull, Stdio::kPipe, Stdio::kPipe};
              const StdioSetup none{Stdio::kNull, Stdio::kNull, Stdio::kNull};
              // Downwards: a limit once lowered may not be raised again.
              for (rlim_t limit = 24; limit >= 6; --limit) {
                const rlimit low{limit, limit};
                if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
                if (starts(plain, piped) && !starts(below, piped)) {
                  return 10 + static_cast<int>(limit);
                }
                if (Child::spawn(plain, none)) {
                  auto detached = Child::spawn(below, none);
                  if (!detached) return 40 + static_cast<int>(limit);
                  detached->detach();
                }
              }
              return 0;
            }),
            0);
}

// A detached command whose watching thread cannot be started (a process limit met) runs on: the
// program neither aborts nor loses the command, and its reaper ends it when the program ends.
TEST(ProcessReaper, ADetachedCommandRunsOnWhenNoThreadCanWatchIt) {
  // The scenario runs in a process that starts this test afresh: the folder is handed to it.
  constexpr const char* kFolder = "REAPER_DETACH_TEST_FOLDER";
  const char* given = std::getenv(kFolder);
  test::TempDir own;
  const std::filesystem::path dir = given != nullptr ? std::filesystem::path(given) : own.path();
  ::setenv(kFolder, dir.c_str(), 1);
  // The scenario may run as nobody: the marker is theirs to write.
  ASSERT_EQ(::chown(dir.c_str(), test::kNobody, test::kNobody), 0);
  const auto marker = dir / "ran";
  const auto shell_pid = dir / "shell.pid";
  const int code = as_subreaper([&] {
    // Room for the keeper, the command's reaper and its shell, and for no thread more.
    if (!test::limit_new_tasks(3)) return 2;
    Command command{"sh",
                    {"-c", "echo $$ > '" + shell_pid.string() + "'; : > '" + marker.string() +
                               "'; exec sleep 3401"}};
    command.adopt_orphans = true;
    auto child = Child::spawn(command, StdioSetup{Stdio::kNull, Stdio::kNull, Stdio::kNull});
    if (!child) return 3;
    child->detach();
    // It runs while the program does: at the program's end its reaper ends it.
    return eventually([&] { return std::filesystem::exists(marker); }) ? 0 : 4;
  });
  ::unsetenv(kFolder);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(std::filesystem::exists(shell_pid));
  pid_t shell = 0;
  std::ifstream(shell_pid) >> shell;
  ASSERT_GT(shell, 0);
  // Gone once the reaper has seen the program go.
  EXPECT_TRUE(eventually([&] { return !test::process_alive(shell); }));
  if (test::process_alive(shell)) ::kill(shell, SIGKILL);
}

// What finished commands leave running costs one process each, the keeper one for them all, and
// no descriptor of ours: under a limit on processes with room for the keeper, a command's reaper
// and shell and six jobs, six commands that each leave a job all start.
TEST(ProcessReaper, JobsLeftByFinishedCommandsCostOneProcessEach) {
  constexpr int kJobs = 6;
  const std::string mark = "3402." + std::to_string(::getpid() % 1000 + 1);
  const int code = as_subreaper([&] {
    if (!test::limit_new_tasks(3 + kJobs)) return 2;
    for (int k = 0; k < kJobs; ++k) {
      Command command{"sh", {"-c", "sleep " + mark + " > /dev/null 2>&1 &"}};
      command.adopt_orphans = true;
      auto ran = run(command, RunOptions{.timeout = 30s});
      if (!ran) return 10 + k;
      if (ran->status.code != 0) return 20 + k;
    }
    return test::processes_with_argument(mark).size() == kJobs ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  // The scenario's end was the program's: the keeper ended the jobs.
  EXPECT_TRUE(eventually([&] { return test::processes_with_argument(mark).empty(); }));
  for (const pid_t pid : test::processes_with_argument(mark)) ::kill(pid, SIGKILL);
}

TEST(ProcessChild, KillGroupEscalatesWhenTermIsIgnored) {
  auto sh = Child::spawn(Command{"sh", {"-c", "trap '' TERM; echo ready; sleep 60"}}, StdioSetup{});
  ASSERT_TRUE(sh);
  ASSERT_EQ(read_line(*sh), "ready\n");
  auto status = sh->kill_group(50ms);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_FALSE(status.code);
}

TEST(ProcessChild, KillGroupLetsAPoliteChildEndOnTerm) {
  auto sh = Child::spawn(Command{"sh", {"-c", "echo ready; exec sleep 60"}}, StdioSetup{});
  ASSERT_TRUE(sh);
  ASSERT_EQ(read_line(*sh), "ready\n");
  EXPECT_EQ(sh->kill_group(20s).signal, SIGTERM);
}

// A unique sleep time per test, to find its processes wherever they went.
std::string marker(int n) {
  return "7777" + std::to_string(n) + "." + std::to_string(::getpid() % 1000 + 1);
}

// Kills the live processes that carry `mark` when it goes, so that a scenario that fails leaves
// none behind.
struct EndsMarked {
  std::string mark;
  ~EndsMarked() {
    for (pid_t pid : test::processes_with_argument(mark)) ::kill(pid, SIGKILL);
  }
};

// The program's children that have exited and wait to be reaped.
std::size_t zombie_children() {
  std::size_t zombies = 0;
  for (pid_t child : children_of(::getpid())) {
    if (!process_alive(child) && std::filesystem::exists("/proc/" + std::to_string(child))) {
      ++zombies;
    }
  }
  return zombies;
}

// At the time limit a TERM handler leaves a daemon that keeps the command's output, in a session
// of its own and handed to the subreaper once the shell exits: it is looked for again after the
// grace and ended with the rest.
TEST(ProcessChild, KillGroupLooksAgainForWhatATermHandlerLeft) {
  const int code = as_subreaper([] {
    const EndsMarked marked{marker(1)};
    const std::string& mark = marked.mark;
    auto sh = Child::spawn(Command{"sh",
                                   {"-c", "trap 'setsid sleep " + mark +
                                              " & exit 0' TERM; echo ready; sleep 600 & wait"}},
                           StdioSetup{});
    if (!sh || read_line(*sh) != "ready\n") return 2;
    if (sh->kill_group(20s).code != 0) return 3;  // the handler ran
    if (!test::processes_with_argument(mark).empty()) return 4;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no subreaper here";
}

TEST(ProcessChild, WaitExitReturnsOnStop) {
  auto sleeper = Child::spawn(Command{"sleep", {"60"}}, StdioSetup{});
  ASSERT_TRUE(sleeper);
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(sleeper->wait_exit(std::nullopt, stop.get_token()));
  EXPECT_TRUE(process_alive(sleeper->pid()));
}

TEST(ProcessDetached, RunsOnAndIsReapedWhenItEnds) {
  auto pid = spawn_detached(Command{"sleep", {"60"}});
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_TRUE(process_alive(*pid));
  ::kill(*pid, SIGKILL);
  // Gone from /proc entirely only once someone waited for it.
  EXPECT_TRUE(
      eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(*pid)); }));
}

// Groups stay listed while their leader is unreaped, detached ones included, so a termination
// signal can end every one of them.
TEST(ProcessGroups, ListedUntilReapedAndEndedTogether) {
  const std::size_t before = live_group_count();
  auto child = Child::spawn(Command{"sleep", {"60"}}, StdioSetup{});
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_EQ(live_group_count(), before + 1);
  auto detached = spawn_detached(Command{"sh", {"-c", "sleep 60 & sleep 60"}});
  ASSERT_TRUE(detached) << detached.error().to_string();
  EXPECT_EQ(live_group_count(), before + 2);

  end_all_groups(std::chrono::milliseconds(500));
  EXPECT_EQ(child->reap().signal, SIGTERM);
  // Every listed group was ended, those an earlier test left on their way out too, so none stays
  // listed once reaped.
  EXPECT_TRUE(eventually([&] { return live_group_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return !process_alive(*detached); }));
}

// A command's background job outlives the shell that started it; its group stays listed while
// it has a member, so the end of the run still reaches it.
TEST(ProcessGroups, AGroupStaysListedWhileAMemberOutlivesItsLeader) {
  const std::size_t before = live_group_count();
  const std::string marker = "99998.3" + std::to_string(::getpid() % 1000);
  auto shell = run(Command{"sh", {"-c", "sleep " + marker + " >/dev/null 2>&1 &"}});
  ASSERT_TRUE(shell) << shell.error().to_string();
  EXPECT_EQ(shell->status.code, 0);
  std::vector<pid_t> left;
  // The job may still be on its way to exec when the shell is gone.
  ASSERT_TRUE(eventually([&] {
    left = test::processes_with_argument(marker);
    return left.size() == 1;
  }));
  EXPECT_EQ(live_group_count(), before + 1);

  end_all_groups(std::chrono::milliseconds(500));
  EXPECT_TRUE(eventually([&] { return !process_alive(left.front()); }));
  // The group leaves the list once its last member is reaped, which is up to whoever inherited
  // the orphan, so it is not waited for here.
}

// In a pid namespace of its own (so that a given id can be handed out again): reaps a command,
// gives its group id to a stranger's group, ends every listed group, and tells how the stranger
// died. 0: by our SIGKILL after it, 1: by the end's SIGTERM; 77: no namespace here.
int reused_group_id_scenario() {
  auto ran = run(Command{"true", {}});
  if (!ran) return 2;
  const pid_t reaped = ran->pid;
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << reaped - 1;
    last.flush();
    if (!last) return 77;
  }
  const pid_t stranger = ::fork();
  if (stranger < 0) return 3;
  if (stranger == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ::setpgid(stranger, stranger);
  if (stranger != reaped) return 4;
  end_all_groups(std::chrono::milliseconds(50));
  ::kill(stranger, SIGKILL);
  int status = 0;
  if (::waitpid(stranger, &status, 0) != stranger || !WIFSIGNALED(status)) return 5;
  return WTERMSIG(status) == SIGKILL ? 0 : 1;
}

// Once a group is reaped empty its id is free; the end of the run must not reach whichever group
// gets the id next.
TEST(ProcessGroups, AReapedGroupIsNotSignalledOnceItsIdIsReused) {
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(6);
    if (init == 0) ::_exit(reused_group_id_scenario());
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace to reuse an id in";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the stranger's group got the end's SIGTERM";
}

// Made the subreaper: a command's orphan in a session of its own is handed to us, ended by the
// run's end and reaped, while a child its owner has not reaped keeps its exit status.
TEST(ProcessGroups, TheSubreaperEndsAndReapsOrphansButNotAnOwnedChild) {
  const int code = as_subreaper([] {
    test::TempDir dir;
    auto owned = Child::spawn(Command{"sh", {"-c", "exit 7"}},
                              StdioSetup{Stdio::kNull, Stdio::kNull, Stdio::kNull});
    if (!owned || !owned->wait_exit(std::nullopt)) return 2;
    auto ran = run(Command{"sh",
                           {"-c",
                            "setsid sh -c 'echo $$ > orphan.pid; exec sleep 60' "
                            ">/dev/null 2>&1 &"},
                           dir.path()});
    if (!ran) return 3;
    pid_t orphan = -1;
    if (!eventually([&] {
          std::ifstream in(dir / "orphan.pid");
          return static_cast<bool>(in >> orphan);
        })) {
      return 4;
    }
    const auto parent_of_orphan = [&] {
      std::ifstream status("/proc/" + std::to_string(orphan) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:")) return std::stoi(line.substr(5));
      }
      return -1;
    };
    if (!eventually([&] { return parent_of_orphan() == ::getpid(); })) return 5;
    end_all_groups(500ms);
    if (process_alive(orphan)) return 6;
    if (std::filesystem::exists("/proc/" + std::to_string(orphan))) return 7;  // a zombie left
    if (owned->reap().code != 7) return 8;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no subreaper here";
}

// Orphans are reaped as they exit, with nothing else asking for them, while threads start and
// reap children of their own, each of which keeps its exit status.
TEST(ProcessGroups, OrphansAreReapedAsTheyExitAndOwnedChildrenKeepTheirStatus) {
  const int code = as_subreaper([] {
    const EndsMarked marked{marker(2)};
    const std::string& mark = marked.mark;
    constexpr std::size_t kOrphans = 40;
    auto started =
        run(Command{"sh",
                    {"-c", "for i in $(seq " + std::to_string(kOrphans) + "); do setsid sleep " +
                               mark + " >/dev/null 2>&1 & done"}});
    if (!started) return 2;
    std::vector<pid_t> orphans;
    if (!eventually([&] {
          orphans = test::processes_with_argument(mark);
          return orphans.size() == kOrphans;
        })) {
      return 3;
    }
    std::atomic<int> wrong{0};
    {
      std::vector<std::jthread> owners;
      for (int t = 0; t < 4; ++t) {
        owners.emplace_back([t, &wrong] {
          for (int i = 1; i <= 20; ++i) {
            const int expected = t * 20 + i;
            auto ran = run(Command{"sh", {"-c", "exit " + std::to_string(expected)}});
            if (!ran || ran->status.code != expected) ++wrong;
          }
        });
      }
      // Half of the orphans exit while the owners run their children.
      for (std::size_t i = 0; i < kOrphans / 2; ++i) ::kill(orphans[i], SIGKILL);
    }
    if (wrong.load() != 0) return 4;
    // The others exit once every command is done, when only the reaper is left to reap them.
    for (std::size_t i = kOrphans / 2; i < kOrphans; ++i) ::kill(orphans[i], SIGKILL);
    if (!eventually([] { return zombie_children() == 0; })) return 5;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no subreaper here";
}

// Once nothing but zombies is left of what it ended, the run's end stops waiting: whether they
// are a job its shell left behind, handed to the subreaper, or a leader whose owner has not
// reaped it yet. The fresh process runs the test from its start, so its row comes first.
TEST(ProcessGroups, TheEndStopsWaitingWhenOnlyZombiesAreLeft) {
  constexpr auto kGrace = 30s;
  // Well below the grace, so that a run's end that waited it out fails.
  constexpr auto kLongest = 15s;
  bool no_subreaper = false;
  {
    SCOPED_TRACE("a job whose shell has gone");
    const int code = as_subreaper([&] {
      const EndsMarked marked{marker(4)};
      const std::string& mark = marked.mark;
      auto ran = run(Command{"sh", {"-c", "sleep " + mark + " >/dev/null 2>&1 &"}});
      if (!ran) return 2;
      if (!eventually([&] { return test::processes_with_argument(mark).size() == 1; })) return 3;
      const auto start = std::chrono::steady_clock::now();
      end_all_groups(kGrace);
      if (std::chrono::steady_clock::now() - start >= kLongest) return 4;
      if (!test::processes_with_argument(mark).empty()) return 5;
      return 0;
    });
    no_subreaper = code == 77;
  }
  {
    SCOPED_TRACE("a leader its owner has not reaped");
    auto leader = Child::spawn(Command{"sleep", {marker(3)}}, StdioSetup{});
    ASSERT_TRUE(leader) << leader.error().to_string();
    const auto start = std::chrono::steady_clock::now();
    end_all_groups(kGrace);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongest);
    EXPECT_EQ(leader->reap().signal, SIGTERM);
  }
  if (no_subreaper) GTEST_SKIP() << "no subreaper here for the job's row";
}

// Commands that ask for it do not inherit the program's own settings, or the variables they
// name or whose names start as they say; variables given with the command still apply, and
// everything else is inherited.
TEST(ProcessCommand, OwnSettingsAndNamedVariablesAreLeftOutWhenAsked) {
  ::setenv("KORVANE_TEST_SECRET", "secret", 1);
  ::setenv("OTHER_TEST_KEPT", "kept", 1);
  ::setenv("OTHER_TEST_KEPT_TOO", "too", 1);
  struct Case {
    bool hide;
    std::vector<std::string> leave_out;
    std::string out;
    std::vector<std::string> leave_out_prefixes = {};
  };
  for (const auto& c : {
           Case{true, {}, "[] [kept] [too] [given]\n"},
           Case{false, {}, "[secret] [kept] [too] [given]\n"},
           Case{false, {"OTHER_TEST_KEPT", "KORVANE_TEST_GIVEN"}, "[secret] [] [too] [given]\n"},
           Case{false, {}, "[secret] [kept] [] [given]\n", {"OTHER_TEST_KEPT_", "KORVANE_TEST_G"}},
       }) {
    Command command{"sh",
                    {"-c",
                     "echo \"[$KORVANE_TEST_SECRET] [$OTHER_TEST_KEPT] [$OTHER_TEST_KEPT_TOO] "
                     "[$KORVANE_TEST_GIVEN]\""},
                    std::nullopt,
                    {{"KORVANE_TEST_GIVEN", "given"}}};
    command.hide_own_settings = c.hide;
    command.leave_out = c.leave_out;
    command.leave_out_prefixes = c.leave_out_prefixes;
    auto out = run(command);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->out.bytes, c.out);
  }
  ::unsetenv("KORVANE_TEST_SECRET");
  ::unsetenv("OTHER_TEST_KEPT");
  ::unsetenv("OTHER_TEST_KEPT_TOO");
}

TEST(ProcessCommand, EnvironmentAddsAndReplacesVariables) {
  ::setenv("KORVANE_TEST_KEPT", "kept", 1);
  ::setenv("KORVANE_TEST_REPLACED", "old", 1);
  auto out =
      run(Command{"sh",
                  {"-c", "echo \"$KORVANE_TEST_KEPT $KORVANE_TEST_REPLACED $KORVANE_TEST_NEW\""},
                  std::nullopt,
                  {{"KORVANE_TEST_REPLACED", "new"}, {"KORVANE_TEST_NEW", "added"}}});
  ::unsetenv("KORVANE_TEST_KEPT");
  ::unsetenv("KORVANE_TEST_REPLACED");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->out.bytes, "kept new added\n");
}

}  // namespace
}  // namespace korvane::process
