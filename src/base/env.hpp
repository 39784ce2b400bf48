#pragma once

// The process's settings as environment variables, read through a value that tests replace.
//
// A variable counts as set when it exists and its value is valid UTF-8; its value is then used
// unchanged, even when empty. `Env::process()` reads the real environment.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The spellings every on/off setting takes, as messages and the help name them.
inline constexpr std::string_view kSwitchWords =
    "1, true, yes or on; 0, false, no or off (any case)";

// A switch's value: on or off for one of `kSwitchWords`, compared without regard to ASCII case
// and without trimming; none for anything else.
std::optional<bool> parse_switch(std::string_view value);

// KORVANE_BENCH_VERBOSE is a switch that is on. Read afresh on every call; a value that is no
// switch reads as off (the program refuses one at its start).
bool verbose(const Env& env = Env::process());

// Whether the verbose output on standard error last stopped mid-line (streamed text): the next
// line written there begins with a line feed, so that it starts a line of its own.
std::atomic<bool>& stderr_mid_line();

}  // namespace korvane::base
