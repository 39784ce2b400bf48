#pragma once
// The commands run in a project, as far as code intelligence cares: a command may change source
// files behind the language servers' back, while an edit through the file tools sends the server
// its text. So the servers are told of files changed on disk (a look at every source file, which
// grows with the project) only when a command may have changed some since the last look.
//
// Thread-safe: the commands of parallel sub-agents start and end on their own threads.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane::lsp {

class CommandRuns {
 public:
  // A command is under way from started() to ended(). group is its process group, none when it
  // never started: while the group has members (a detached command, background jobs) the command
  // stays under way; one whose group is empty at its end is done with then. While a process any
  // command's reaper handed to the program still runs (a `setsid -f` job), the commands are under
  // way as well: those are looked at once per look, whatever the number of commands.
  void started();
  void ended(std::optional<pid_t> group);

  // Whether a command may have changed files since the look that stored seen: one has ended
  // since, or one is under way now (it may change files while they are looked at, or after).
  // Stores what this look covers into seen, for the next call.
  bool changed_since(uint64_t& seen);

 private:
  std::mutex mutex_;
  int running_ = 0;
  uint64_t ended_ = 0;                // commands that have ended, nothing of theirs running
  std::vector<pid_t> lingering_;      // groups of ended commands that left processes running
  bool handed_over_running_ = false;  // at the last look
};

}  // namespace korvane::lsp
