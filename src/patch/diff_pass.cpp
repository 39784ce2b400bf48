/*
 * Runs a git diff whose patch goes to a scratch file and hands back that file's bytes. A started
 * pass has git already running and keeps its arguments and output path until it is finished;
 * finishing waits for git, checks its exit status and only then reads the file. run_diff does both
 * in a row for callers with nothing to do in between.
 */
#include "patch/diff_pass.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "files/file_io.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"

namespace korvane::patch {

namespace fs = std::filesystem;

// The pathspec is added as given, so it has to bring its own "--".
std::vector<std::string> diff_args(const std::vector<std::string>& options,
                                   const std::string& base_tree,
                                   const std::vector<std::string>& pathspec) {
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(base_tree);
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  return args;
}

tl::expected<DiffPass, std::string> DiffPass::start(const Git& git, const fs::path& cwd,
                                                    std::vector<std::string> args,
                                                    const Git::Env& env, fs::path output) {
  // `args` must hold "diff", though not always first: a global option such as --literal-pathspecs
  // may stand before it, and --output has to follow the command.
  const auto diff = std::find(args.begin(), args.end(), "diff");
  args.insert(diff + 1, "--output=" + output.string());
  auto started = git.start(cwd, args, env);
  if (!started) return tl::unexpected(std::move(started.error()));
  return DiffPass(git, std::move(args), std::move(*started), std::move(output));
}

tl::expected<std::string, std::string> DiffPass::finish() && {
  auto ran = git_.finish(std::move(*started_), args_);
  started_.reset();
  if (!ran) return tl::unexpected(std::move(ran.error()));
  // Without --exit-code git diff ends with 0 even when it finds differences, so any other status
  // is a failure.
  if (ran->status.code != 0) return tl::unexpected(Git::status_failure(args_, *ran));
  auto failed = [&](const std::string& error) {
    return tl::unexpected("cannot read the patch git wrote to " + output_.string() + ": " + error);
  };
  const int fd = ::open(output_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(process::os_error_text(errno));
  const process::Fd owned(fd);
  auto bytes = files::read_fd(fd);
  if (!bytes) return failed(bytes.error());
  return bytes;
}

tl::expected<std::string, std::string> run_diff(const Git& git, const fs::path& cwd,
                                                std::vector<std::string> args, const Git::Env& env,
                                                fs::path output) {
  auto pass = DiffPass::start(git, cwd, std::move(args), env, std::move(output));
  if (!pass) return tl::unexpected(std::move(pass.error()));
  return std::move(*pass).finish();
}

}  // namespace korvane::patch
