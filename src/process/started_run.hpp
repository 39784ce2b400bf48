#pragma once

#include <stop_token>
#include <tl/expected.hpp>

#include "process/child.hpp"
#include "process/command.hpp"
#include "process/run.hpp"

namespace korvane::process {

// A command started now and collected later, so that the caller works while it runs. Until
// `finish` reads them, the child's output waits in its pipes (a child that fills one waits too).
// Dropped unfinished, the child's whole group is killed and the child reaped.
class StartedRun {
 public:
  // Starts `command` as `run` does (stdin from /dev/null, stdout and stderr piped).
  static tl::expected<StartedRun, Error> start(const Command& command);

  // What `run` gives for the command: reads both streams to their end and reaps the child. The
  // time limit counts from here.
  tl::expected<RunOutput, Error> finish(const RunOptions& options = {},
                                        std::stop_token stop = {}) &&;

 private:
  explicit StartedRun(Child child) : child_(std::move(child)) {}

  Child child_;
};

}  // namespace korvane::process
