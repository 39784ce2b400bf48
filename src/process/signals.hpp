#pragma once

namespace korvane::process {

// Makes the whole program ignore SIGPIPE, so that writing to a pipe whose reader has gone (a
// language server that died, a closed stdout) fails with EPIPE instead of killing us. The
// program entry calls it once, before any thread starts. Children get SIGPIPE back at its
// default disposition when they are spawned (see child.hpp).
void ignore_sigpipe();

}  // namespace korvane::process
