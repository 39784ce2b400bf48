#pragma once

namespace korvane::benchmark {

// What every program that runs the agent's commands does first, on its main thread before any
// other thread starts, so that a command runs the same below each of them: repo_path names the
// repository (git's locating variables are dropped), freed memory is kept for reuse, writes to a
// gone reader fail instead of killing us, the descriptor limit is raised for the run's end
// (commands get the one we had), and the program becomes the subreaper of whatever its commands
// start. The termination signals are for the caller's process::TerminationSignals, made next.
void prepare_program();

}  // namespace korvane::benchmark
