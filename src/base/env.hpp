#pragma once

// The process's settings as environment variables, read through a value that tests replace.
//
// A variable counts as set when it exists and its value is valid UTF-8; its value is then used
// unchanged, even when empty. `Env::process()` reads the real environment.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace korvane::base {

class Env {
 public:
  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  explicit Env(Lookup lookup) : lookup_(std::move(lookup)) {}
  static Env process();

  // The variable's value when it is set and valid UTF-8.
  std::optional<std::string> get(const char* name) const;

 private:
  Lookup lookup_;
};

// KORVANE_BENCH_VERBOSE is exactly "1", "yes" or "true". Read afresh on every call.
bool verbose(const Env& env = Env::process());

// Whether the verbose output on standard error last stopped mid-line (streamed text): the next
// line written there begins with a line feed, so that it starts a line of its own.
std::atomic<bool>& stderr_mid_line();

// KORVANE_PLAIN_START, a debugging switch, is "1", "yes" or "true": commands start as plain
// children of the program, without the reaper that adopts what they leave behind, so that gdb
// and valgrind can follow a whole run. What a command leaves running is then not adopted by a
// reaper of its own. Read afresh on every call.
bool plain_start(const Env& env = Env::process());

}  // namespace korvane::base
