/*
 * Builds the default log sink; its single fwrite keeps lines from different threads whole.
 */
#include "modules/lsp/log_line.hpp"

#include <cstdio>

namespace korvane::lsp {

LogLine stderr_log() {
  return [](const std::string& line) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
}

}  // namespace korvane::lsp
