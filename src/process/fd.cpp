/*
 * Closes the held descriptor before taking over another.
 */
#include "process/fd.hpp"

#include <unistd.h>

namespace korvane::process {

void Fd::reset(int fd) {
  // Negative means none is held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace korvane::process
