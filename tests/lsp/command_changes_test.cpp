// Files that commands change behind the language server's back, beside edits through the file
// tools: the server hears of every file a command changed before the next edit, and the project's
// source files are looked at only when a command may have changed some. The scripted fake server
// stands in for pyright.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "json/dump.hpp"
#include "lsp_test_support.hpp"
#include "modules/agents/tools/exec_command.hpp"
#include "modules/lsp/file_uri.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "process/descendants.hpp"
#include "process/fd.hpp"
#include "process/groups.hpp"
#include "process_probe.hpp"
#include "tool_edits.hpp"

// A namespace of its own: the unity build compiles this file together with others.
namespace korvane::lsp::command_changes_tests {
namespace {

namespace fs = std::filesystem;
using lsp_testing::TempDir;

// Counts the listings of one folder. A look for changed source files lists every folder of the
// project; the file tools list none, and open folders only as paths (which no watch reports).
class FolderListings {
 public:
  explicit FolderListings(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN | IN_ONLYDIR), 0);
  }
  // How many times the folder was opened for reading since the last call: events are queued
  // before the open returns, so none is missed.
  int take() {
    int listings = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) return listings;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_ISDIR) != 0 && event->len == 0) ++listings;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  process::Fd fd_;
};

// Opens the FIFO for writing, which waits until a command has opened it for reading; closing it
// after a line lets the command go on.
class Gate {
 public:
  explicit Gate(const fs::path& fifo) : fd_(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)) {
    EXPECT_TRUE(fd_) << fifo;
  }
  void open_it() {
    EXPECT_EQ(::write(fd_.get(), "go\n", 3), 3);
    fd_.reset();
  }

 private:
  process::Fd fd_;
};

// Waits until the detached command's group is gone, as the program sees it. Its shell's zombie
// stays in the group until the program has taken its status, which happens on a thread of its
// own after the exit; a pidfd tells only of the exit. A shell that is gone already has exited.
void wait_group_gone(pid_t shell) {
  const process::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, shell, 0)));
  if (pidfd) {
    pollfd exited{pidfd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&exited, 1, -1), 1);
  } else {
    ASSERT_EQ(errno, ESRCH) << std::strerror(errno);
  }
  // Nothing tells of the reap itself; it follows the exit by one hand-over between threads.
  while (process::group_has_member(shell)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(CommandChanges, FilesAreLookedAtOnlyWhenACommandMayHaveChangedThem) {
  TempDir dir;
  const fs::path root = dir / "project";
  const fs::path log = dir / "server.log";
  dir.write("project/pyproject.toml", "[project]\nname = \"demo\"\n");
  dir.write("project/pkg/a.py", "x = 0\n");
  dir.write("project/pkg/b.py", "y = 0\n");
  // Files no edit touches, in a folder of their own: listed only by a look at every file.
  dir.write("project/lib/c.py", "z = 0\n");
  // Older than the server: a fresh server hears only of files changed since it started.
  for (const char* file : {"pkg/a.py", "pkg/b.py", "lib/c.py"}) {
    fs::last_write_time(root / file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  for (const char* fifo : {"running.fifo", "detached.fifo"}) {
    ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0);
  }
  lsp_testing::write_fake_server(dir, "pyright-langserver", {"--log", log.string()});
  lsp_testing::LineRecorder lines;
  auto registry = std::make_shared<LspRegistry>(
      ServerSearch{(dir / "bin").string(), dir / "no-home", {}}, lines.sink());
  lsp_testing::ToolEdits tools(root, registry);
  // The login profile of the machine's own shell can take seconds; sh's is short.
  const agents::tools::ExecCommand exec(root.string(), "sh", registry->command_runs());
  const auto run = [&](const std::string& cmd, bool detach = false) {
    auto out = exec.call(agents::tools::ExecCommandArgs{cmd, std::nullopt, detach, false});
    EXPECT_TRUE(out && (detach || out->exit_code == 0)) << cmd;
    return out && out->pid ? static_cast<pid_t>(*out->pid) : -1;
  };
  FolderListings listings(root / "lib");
  const std::string b_uri = *file_uri_from_path(root / "pkg/b.py");
  // How many times the server was told that b.py changed on disk.
  const auto told_of_b = [&] {
    int told = 0;
    for (const auto& m : lsp_testing::received_method(log, "workspace/didChangeWatchedFiles")) {
      for (const auto& change : m["params"]["changes"]) told += change["uri"] == b_uri ? 1 : 0;
    }
    return told;
  };
  int edits = 0;
  // An edit of a.py through the tools: whether the files were looked at for it, and how many
  // times the server had been told of b.py by then.
  const auto edit = [&] {
    const auto out = tools.write("pkg/a.py", "x = " + std::to_string(++edits) + "\n");
    EXPECT_TRUE(out.contains("diagnostics")) << quorl::json::dump(out);
    return std::pair(listings.take(), told_of_b());
  };
  using Seen = std::pair<int, int>;

  // A fresh server's files are looked at once, so that what a command deletes later is known.
  EXPECT_EQ(edit(), Seen(1, 0)) << "first edit";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(edit(), Seen(0, 0)) << "edit through the tools";

  run("sed -i 's/0/1/' pkg/b.py");
  EXPECT_EQ(edit(), Seen(1, 1)) << "after a command";
  EXPECT_EQ(edit(), Seen(0, 1)) << "no command since";

  // A sub-agent's command under way while another edits: looked at while it runs and once more
  // after it ended, when its change is there.
  std::thread sub_agent([&] { run("read line < ../running.fifo; echo 'y = 2' > pkg/b.py"); });
  {
    Gate gate(dir / "running.fifo");
    EXPECT_EQ(edit(), Seen(1, 1)) << "command under way";
    gate.open_it();
  }
  sub_agent.join();
  EXPECT_EQ(edit(), Seen(1, 2)) << "after the parallel command";
  EXPECT_EQ(edit(), Seen(0, 2)) << "no command since";

  // A detached command runs on after the call: looked at while it runs and once after it ended.
  const pid_t detached = run("read line < ../detached.fifo; echo 'y = 3' > pkg/b.py", true);
  ASSERT_GT(detached, 0);
  {
    Gate gate(dir / "detached.fifo");
    EXPECT_EQ(edit(), Seen(1, 2)) << "detached command running";
    gate.open_it();
  }
  wait_group_gone(detached);
  EXPECT_EQ(edit(), Seen(1, 3)) << "after the detached command";
  EXPECT_EQ(edit(), Seen(0, 3)) << "no command since";
  EXPECT_EQ(dir.read("project/pkg/b.py"), "y = 3\n");
}

// A job that left its command's group and session (`setsid -f`) runs on after the command, below
// the command's reaper: the command stays under way until the job is gone, so that a file the
// job changes meanwhile is looked at, and once more after it ended.
TEST(CommandChanges, AJobThatLeftItsCommandKeepsTheCommandUnderWay) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "job.fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "home");
  const int code = test::as_subreaper([&] {
    ::setenv("HOME", (dir / "home").c_str(), 1);
    const auto runs = std::make_shared<CommandRuns>();
    const agents::tools::ExecCommand exec(dir.path().string(), "sh", runs);
    uint64_t seen = 0;
    runs->changed_since(seen);
    const auto out = exec.call(agents::tools::ExecCommandArgs{
        "setsid -f sh -c 'echo $$ > job.pid; read line < job.fifo; echo changed > b.py' "
        "> /dev/null 2>&1",
        std::nullopt, false, false});
    if (!out || out->exit_code != 0) return 2;
    // Held from the moment it waits at the gate, and killed should a check fail: it would keep
    // this test's pipes open.
    Gate gate(dir / "job.fifo");
    std::ifstream pid_file(dir / "job.pid");
    pid_t pid = -1;
    if (!(pid_file >> pid)) return 3;
    const process::Fd job(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!job) return 4;
    const auto failed = [&job](int code) {
      ::syscall(SYS_pidfd_send_signal, job.get(), SIGKILL, nullptr, 0);
      return code;
    };
    if (!runs->changed_since(seen)) return failed(5);  // the command's end
    if (!runs->changed_since(seen)) return failed(6);  // the job still runs
    gate.open_it();
    pollfd exited{job.get(), POLLIN, 0};
    if (::poll(&exited, 1, -1) != 1) return failed(7);
    if (!runs->changed_since(seen)) return 8;  // the job's end, after its change
    if (runs->changed_since(seen)) return 9;   // nothing since
    return dir.read("b.py") == "changed\n" ? 0 : 10;
  });
  EXPECT_NE(code, 77) << "no subreaper here";
}

// With a daemon running the whole time (below its command's reaper), each command that left nothing
// is done with when it ends, and a look costs the same /proc reads after 60 commands as after 10:
// what lingers is looked at once per look.
TEST(CommandChanges, ALookCostsTheSameWhateverTheNumberOfCommands) {
  TempDir dir;
  fs::create_directories(dir / "home");
  const int code = test::as_subreaper([&] {
    ::setenv("HOME", (dir / "home").c_str(), 1);
    const auto runs = std::make_shared<CommandRuns>();
    const agents::tools::ExecCommand exec(dir.path().string(), "sh", runs);
    const auto command = [&](const char* cmd) {
      const auto out = exec.call(agents::tools::ExecCommandArgs{cmd, std::nullopt, false, false});
      return out && out->exit_code == 0;
    };
    if (!command("setsid -f sleep 3111 > /dev/null 2>&1")) return 2;
    uint64_t seen = 0;
    std::vector<std::uint64_t> per_look;
    int commands = 0;
    for (const int total : {10, 60}) {
      const std::uint64_t before_commands = process::proc_files_opened();
      for (; commands < total; ++commands) {
        if (!command("true")) return 3;
      }
      // A command's end reads nothing of /proc.
      if (process::proc_files_opened() != before_commands) return 4;
      for (int edit = 0; edit < 6; ++edit) {
        const std::uint64_t before = process::proc_files_opened();
        // The daemon may change files at any time.
        if (!runs->changed_since(seen)) return 5;
        per_look.push_back(process::proc_files_opened() - before);
      }
    }
    process::end_all_groups(std::chrono::milliseconds(500));
    // Reads for each look, after 10 commands and after 60: the same.
    for (const std::uint64_t reads : per_look) {
      if (reads != per_look.front() || reads == 0) return 6;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(code, 77) << "no subreaper here";
}

}  // namespace
}  // namespace korvane::lsp::command_changes_tests
