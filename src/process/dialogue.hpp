#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "process/child.hpp"
#include "process/command.hpp"

namespace korvane::process {

// A child that answers what it reads on its standard input as it reads it, one batch of
// questions after another (`git check-ignore --stdin`), so that each batch can depend on the
// answers to the one before without a process per batch. stdin and stdout are piped, stderr goes
// to /dev/null. Dropped, the child's stdin is closed and it gets until the deadline to exit
// before its group is killed; it is reaped either way.
class Dialogue {
 public:
  // Every exchange ends by `deadline` (none: no limit) or once `stop` fires.
  static tl::expected<Dialogue, Error> start(
      const Command& command, std::optional<std::chrono::steady_clock::time_point> deadline,
      std::stop_token stop = {});

  Dialogue(Dialogue&&) noexcept = default;
  Dialogue& operator=(Dialogue&&) noexcept = default;
  ~Dialogue();

  // Writes `questions` while reading the answer, so that neither pipe can fill up and block
  // both sides, until the answer holds `ends` bytes equal to `end`. The answer, or kIo when the
  // child closed its output first (os_error 0) or a pipe failed, kTimedOut or kStopped (the
  // child's group is then killed; every later exchange fails the same way).
  tl::expected<std::string, Error> exchange(std::string_view questions, char end, std::size_t ends);

  // The same, until `whole` finds the answer complete: it is given the answer so far, of which
  // the last `fresh` bytes are new since its last call, and names the length of the answer
  // within it (what follows belongs to the next exchange), or none. For answers whose end only
  // their content tells, such as `cat-file --batch`'s sized objects.
  using Whole =
      std::function<std::optional<std::size_t>(std::string_view answer, std::size_t fresh)>;
  tl::expected<std::string, Error> exchange(std::string_view questions, const Whole& whole);

 private:
  Dialogue(Child child, std::optional<std::chrono::steady_clock::time_point> deadline,
           std::stop_token stop)
      : child_(std::move(child)), deadline_(deadline), stop_(std::move(stop)) {}

  Child child_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::stop_token stop_;
  std::optional<Error> failed_;
  std::string early_;
};

}  // namespace korvane::process
