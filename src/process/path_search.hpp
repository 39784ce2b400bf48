#pragma once
// The rule by which a program is looked for along PATH, as execvp has it, shared by the plain
// start and a command's reaper (which calls no C library: this is comparisons only).

#include <errno.h>

namespace korvane::process {

struct PathSearch {
  bool denied = false;  // a candidate was there but not ours to run (EACCES)
  bool ended = false;   // a failure that ends the search came
  int error = ENOENT;

  // Takes a candidate's exec failure; false when the search ends with it. A file that is missing,
  // on a path that is not a directory or not reachable goes on to the next; so does one refused,
  // which is kept for the end; any other failure ends the search.
  constexpr bool goes_on(int err) {
    error = err;
    if (err == EACCES) {
      denied = true;
      return true;
    }
    ended = err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT;
    return !ended;
  }

  // The search's error: the one that ended it, else EACCES when a candidate was refused, else the
  // last candidate's.
  constexpr int result() const { return !ended && denied ? EACCES : error; }
};

}  // namespace korvane::process
