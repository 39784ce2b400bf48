/*
 * Builds git command lines, runs them under one time limit, and words their failures as "git diff
 * failed" texts. Git::output goes through Git::run, which goes through Git::command, so the
 * settings forced there hold for both. The option lists and the pathspec are shared, so that
 * separate git calls choose among the same files by the same rules.
 */
#include "benchmark/git_command.hpp"

#include <string.h>

#include "text/utf8.hpp"

namespace korvane::benchmark {
namespace {

// An exit code wins over a signal. With signal 9 the text is "signal: 9 (SIGKILL)"; a number that
// has no abbreviation is given alone.
std::string status_text(const process::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  const int sig = status.signal.value_or(0);
  const char* abbrev = sigabbrev_np(sig);
  std::string text = "signal: " + std::to_string(sig);
  if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

// 120000 ms reads "120 s", while 1500 ms stays "1500 ms", so nothing is rounded away.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

const std::vector<std::string>& patch_options() {
  static const std::vector<std::string> options = {
      "--binary",  "--find-renames",  "--no-ext-diff",   "--no-textconv",
      "--no-color", "--src-prefix=a/", "--dst-prefix=b/", "--no-relative",
      // diff.context and diff.submodule would give hunks or gitlinks that do not apply.
      "--unified=3", "--submodule=short",
      // A submodule's setting must not hide its new commit or its uncommitted changes.
      "--ignore-submodules=none"};
  return options;
}

// The output is NUL-separated fields for split_nul. --relative gives names as seen from the
// working directory, where patch_options() gives them from the top of the work tree.
const std::vector<std::string>& pairing_options() {
  static const std::vector<std::string> options = {
      "--name-status", "-z", "--find-renames", "--no-ext-diff", "--no-textconv", "--no-color",
      "--relative", "--ignore-submodules=none"};
  return options;
}

// The list brings its own "--", so it must come last on a command line, after the options and the
// tree.
const std::vector<std::string>& work_pathspec() {
  static const std::vector<std::string> pathspec = {"--", ".",
                                                    std::string(":(exclude)") + kOwnFilesDir};
  return pathspec;
}

std::vector<std::string> untracked_args() {
  std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "-z"};
  const auto& pathspec = work_pathspec();
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  return args;
}

// "a\0b\0" gives {"a", "b"}: the final NUL adds no empty entry. An empty field between two NULs is
// kept, and so is a last piece without a NUL.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\0');
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

process::Command Git::command(const std::filesystem::path& cwd, std::vector<std::string> args,
                              Env env) const {
  // An index entry git assumes unchanged would hide the run's edits of that file.
  std::vector<std::string> all = {"-c", "core.quotepath=true",      "-c", "core.fsmonitor=false",
                                  "-c", "core.hooksPath=/dev/null", "-c", "core.ignoreStat=false"};
  // The -c settings must stand before the subcommand, which is the first of args; there they
  // override the repository's own configuration.
  all.insert(all.end(), std::make_move_iterator(args.begin()),
             std::make_move_iterator(args.end()));
  process::Command command{"git", std::move(all), cwd, std::move(env)};
  // Filters are programs the repository names.
  command.hide_own_settings = true;
  return command;
}

std::string Git::failure(const process::Error& error) const {
  if (error.kind == process::Error::Kind::kTimedOut) {
    return "git diff failed: git did not finish within " + limit_text(limit_);
  }
  return "git diff failed: " + error.to_string();
}

// Success means only that git ran to an end. A non-zero exit or a signal is left in status for the
// caller to judge; output() makes it an error.
tl::expected<process::RunOutput, std::string> Git::run(const std::filesystem::path& cwd,
                                                       std::vector<std::string> args,
                                                       Env env) const {
  process::RunOptions options;
  options.timeout = limit_;
  auto ran = process::run(command(cwd, std::move(args), std::move(env)), options, stop_);
  if (!ran) return tl::unexpected(failure(ran.error()));
  return std::move(*ran);
}

tl::expected<process::RunOutput, std::string> Git::finish(process::StartedRun started) const {
  process::RunOptions options;
  options.timeout = limit_;
  auto ran = std::move(started).finish(options, stop_);
  if (!ran) return tl::unexpected(failure(ran.error()));
  return std::move(*ran);
}

tl::expected<std::string, std::string> Git::output(const std::filesystem::path& cwd,
                                                   std::vector<std::string> args,
                                                   Env env) const {
  auto ran = run(cwd, std::move(args), std::move(env));
  if (!ran) return tl::unexpected(std::move(ran.error()));
  // code is empty when a signal ended git, and an empty optional also differs from 0, so that case
  // is reported here too.
  if (ran->status.code != 0) {
    return tl::unexpected("git diff failed with status " + status_text(ran->status) + "\n" +
                          quorl::text::to_valid_utf8(ran->err.bytes));
  }
  return std::move(ran->out.bytes);
}

}  // namespace korvane::benchmark
