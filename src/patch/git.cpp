#include "patch/git.hpp"

#include <stdlib.h>

#include "process/os_error.hpp"
#include "text/utf8.hpp"

namespace korvane::patch {
namespace {

// Settings given to every call, above the repository's and the user's.
const std::vector<std::string> kFixedSettings = {
    // Names quoted the one way git_path reads them.
    "core.quotePath=true",
    // Programs the repository names.
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null",
    // An entry git assumes unchanged would hide the run's edits of that file.
    "core.ignoreStat=false",
    // The index copy is written whole: a split one would write shared index files into the
    // repository's git directory, and expire the ones its own index needs.
    "core.splitIndex=false",
    // A sparse index is read whole and never written sparse: git 2.39 crashes adding a path
    // inside a collapsed folder, and writing one collapsed stores its folders' trees.
    "index.sparse=false",
    // The tree is read as this file system holds it: names differing in case are two files, a
    // link is a link and a file is a file, whatever the clone's settings say of the machine it
    // was made on.
    "core.ignoreCase=false",
    "core.symlinks=true",
};

const std::vector<std::pair<std::string, std::string>> kFixedEnv = {
    // The start commit's tree is what a clone of it checks out, not what a replace ref shows.
    {"GIT_NO_REPLACE_OBJECTS", "1"},
    // Refreshes git makes on its own (a submodule's status during the diff) write no index.
    {"GIT_OPTIONAL_LOCKS", "0"},
    // A binary patch frees zlib's quarter-megabyte state per file; at glibc's default threshold
    // each free hands the heap's top back to the system and the next file asks for it again,
    // which made a binary pass over 10,000 small files six times slower than their text diff.
    {"MALLOC_TRIM_THRESHOLD_", std::to_string(64 << 20)},
};

const std::vector<std::string> kLocatingVariables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// Left out of every call: the repository's location and variables that override the options
// the calls give (a diff's context or program, what a pathspec means, where attributes come
// from). The settings of the user's own files stay, as the repository's do.
const std::vector<std::string> kLeftOutVariables = [] {
  std::vector<std::string> names = kLocatingVariables;
  names.insert(names.end(),
               {"GIT_DIFF_OPTS", "GIT_EXTERNAL_DIFF", "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS",
                "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS", "GIT_ATTR_SOURCE"});
  return names;
}();

// git's own default for the exhaustive part of rename detection, fixed so that the repository's
// diff.renameLimit neither leaves a moved file unpaired nor pairs the passes differently.
constexpr const char* kRenameLimit = "-l1000";

std::vector<std::string> diff_options(std::vector<std::string> renames, const char* submodules) {
  std::vector<std::string> options = {"--binary"};
  options.insert(options.end(), renames.begin(), renames.end());
  options.insert(options.end(), {// A missing diff.orderFile would fail the call.
                                 "-O/dev/null", "--no-ext-diff", "--no-textconv", "--no-color",
                                 "--src-prefix=a/", "--dst-prefix=b/", "--no-relative",
                                 // diff.context and diff.submodule would give hunks or gitlinks
                                 // that do not apply.
                                 "--unified=3", "--submodule=short", submodules});
  return options;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// git's command in `args` ("diff", "update-index", ...): the first word that is no option.
std::string step_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A setting's value follows its -c.
    if (args[i] == "-c") {
      ++i;
    } else if (!args[i].starts_with('-')) {
      return args[i];
    }
  }
  return "call";
}

}  // namespace

const std::vector<std::string>& repository_locating_variables() { return kLocatingVariables; }

void drop_repository_locating_variables() {
  for (const auto& name : kLocatingVariables) ::unsetenv(name.c_str());
}

const std::vector<std::string>& patch_options() {
  // A submodule's setting must not hide its new commit or its uncommitted changes.
  static const std::vector<std::string> options =
      diff_options({"--find-renames", kRenameLimit}, "--ignore-submodules=none");
  return options;
}

const std::vector<std::string>& binary_patch_options() {
  // A gitlink's section is always text: the pass need not ask every submodule again.
  static const std::vector<std::string> options =
      diff_options({"--no-renames"}, "--ignore-submodules=all");
  return options;
}

const std::vector<std::string>& pairing_options() {
  static const std::vector<std::string> options = {"--name-status",  "-z",
                                                   "--find-renames", kRenameLimit,
                                                   "-O/dev/null",    "--no-ext-diff",
                                                   "--no-textconv",  "--no-color",
                                                   "--relative",     "--ignore-submodules=none"};
  return options;
}

const std::vector<std::string>& work_pathspec() {
  static const std::vector<std::string> pathspec = {"--", ".",
                                                    std::string(":(exclude)") + kOwnFilesDir};
  return pathspec;
}

bool own_file(std::string_view path) {
  const std::string_view own = kOwnFilesDir;
  return path.starts_with(own) && (path.size() == own.size() || path[own.size()] == '/');
}

std::vector<std::string> split_fields(std::string_view text, char end_of_field) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find(end_of_field);
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

std::vector<std::string> split_nul(std::string_view text) { return split_fields(text, '\0'); }

std::vector<std::vector<std::string>> path_batches(const std::vector<std::string>& paths) {
  // Well inside the system's limit on a command line.
  constexpr std::size_t kMaxBytes = 128 << 10;
  std::vector<std::vector<std::string>> batches;
  std::size_t bytes = kMaxBytes;
  for (const auto& path : paths) {
    if (bytes + path.size() + 1 > kMaxBytes) {
      batches.emplace_back();
      bytes = 0;
    }
    batches.back().push_back(path);
    bytes += path.size() + 1;
  }
  return batches;
}

process::Command Git::command(const std::filesystem::path& cwd, std::vector<std::string> args,
                              Env env) const {
  std::vector<std::string> all;
  all.reserve(2 * kFixedSettings.size() + args.size());
  for (const auto& setting : kFixedSettings) {
    all.push_back("-c");
    all.push_back(setting);
  }
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  Env all_env = kFixedEnv;
  all_env.insert(all_env.end(), std::make_move_iterator(env.begin()),
                 std::make_move_iterator(env.end()));
  process::Command command{"git", std::move(all), cwd, std::move(all_env)};
  // Filters are programs the repository names.
  command.hide_own_settings = true;
  command.leave_out = kLeftOutVariables;
  // git's test switches override what the fixed settings say: GIT_TEST_SPLIT_INDEX splits the
  // copy's index and writes its shared part into the repository's git directory.
  command.leave_out_prefixes = {"GIT_TEST_"};
  return command;
}

std::string Git::failure(const std::vector<std::string>& args, const process::Error& error) const {
  const std::string step = "git " + step_of(args) + " failed: ";
  if (error.kind == process::Error::Kind::kTimedOut) {
    return step + "git did not finish within " + limit_text(limit_);
  }
  return step + error.to_string();
}

std::string Git::status_failure(const std::vector<std::string>& args,
                                const process::RunOutput& ran) {
  return "git " + step_of(args) + " failed with status " + process::exit_status_text(ran.status) +
         "\n" + quorl::text::to_valid_utf8(ran.err.bytes);
}

tl::expected<process::RunOutput, std::string> Git::run(const std::filesystem::path& cwd,
                                                       std::vector<std::string> args,
                                                       Env env) const {
  process::RunOptions options;
  options.timeout = limit_;
  auto ran = process::run(command(cwd, args, std::move(env)), options, stop_);
  if (!ran) return tl::unexpected(failure(args, ran.error()));
  return std::move(*ran);
}

tl::expected<process::StartedRun, std::string> Git::start(const std::filesystem::path& cwd,
                                                          const std::vector<std::string>& args,
                                                          Env env) const {
  auto started = process::StartedRun::start(command(cwd, args, std::move(env)));
  if (!started) return tl::unexpected(failure(args, started.error()));
  return std::move(*started);
}

tl::expected<process::RunOutput, std::string> Git::finish(
    process::StartedRun started, const std::vector<std::string>& args) const {
  process::RunOptions options;
  options.timeout = limit_;
  auto ran = std::move(started).finish(options, stop_);
  if (!ran) return tl::unexpected(failure(args, ran.error()));
  return std::move(*ran);
}

tl::expected<process::Dialogue, std::string> Git::dialogue(const std::filesystem::path& cwd,
                                                           const std::vector<std::string>& args,
                                                           Env env) const {
  auto started = process::Dialogue::start(command(cwd, args, std::move(env)),
                                          std::chrono::steady_clock::now() + limit_, stop_);
  if (!started) return tl::unexpected(failure(args, started.error()));
  return std::move(*started);
}

tl::expected<std::string, std::string> Git::output(const std::filesystem::path& cwd,
                                                   std::vector<std::string> args, Env env) const {
  auto ran = run(cwd, args, std::move(env));
  if (!ran) return tl::unexpected(std::move(ran.error()));
  if (ran->status.code != 0) return tl::unexpected(status_failure(args, *ran));
  return std::move(ran->out.bytes);
}

}  // namespace korvane::patch
