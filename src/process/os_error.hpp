#pragma once

#include <string>

namespace korvane::process {

// The operating system's text for an errno value as this program shows it to users and the
// model: the system's message followed by the error number, e.g.
// "No such file or directory (os error 2)"; for EMFILE, also the limit that was met ("...: the
// limit on open files is 16"). Thread-safe.
std::string os_error_text(int err);

}  // namespace korvane::process
