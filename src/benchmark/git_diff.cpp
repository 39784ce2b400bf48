#include "benchmark/git_diff.hpp"

#include <csignal>
#include <cstring>

#include "json/debug_text.hpp"
#include "process/run.hpp"

namespace korvane::benchmark {
namespace {

std::string status_text(const process::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  const int sig = status.signal.value_or(0);
  const char* abbrev = sigabbrev_np(sig);
  std::string text = "signal: " + std::to_string(sig);
  if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

}  // namespace

tl::expected<std::string, std::string> git_diff(const std::filesystem::path& repo) {
  process::Command command{"git", {"diff", "--binary"}, repo};
  auto output = process::run(command);
  if (!output) return tl::unexpected("git diff failed: " + output.error().to_string());
  if (output->status.code != 0) {
    return tl::unexpected("git diff failed with status " + status_text(output->status) + "\n" +
                          quorl::json::to_valid_utf8(output->err.bytes));
  }
  return quorl::json::to_valid_utf8(output->out.bytes);
}

}  // namespace korvane::benchmark
