#pragma once

// The process's settings as environment variables, read through a value that tests replace.
//
// A variable counts as set when it exists and its value is valid UTF-8; its value is then used
// unchanged, even when empty. `Env::process()` reads the real environment.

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

}  // namespace korvane::base
