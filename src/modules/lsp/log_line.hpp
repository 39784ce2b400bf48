#pragma once
// Where code intelligence writes its "lsp[...]" lines: standard error in the program, a recorder
// in tests. A sink may be called from any thread, including a server's main-loop thread.

#include <functional>
#include <string>

namespace korvane::lsp {

// Receives one line without its line feed.
using LogLine = std::function<void(const std::string& line)>;

// Writes each line and a line feed to standard error in one call.
LogLine stderr_log();

}  // namespace korvane::lsp
