/*
 * Wraps one benchmark run in the manners of a command-line program: usage texts, settings errors,
 * input, output and the final clean-up. Control comes in through three separate entries; two of
 * them answer with an exit status or none, and none means carry on. The third collects the whole
 * task text before parsing it, applies the timeouts, runs the agent and writes the result last. A
 * stop request is looked at while input is awaited and again just before the output, so it can end
 * the entry at both points.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "app/context.hpp"
#include "benchmark/passed_over_notes.hpp"
#include "benchmark/settings.hpp"
#include "benchmark/swe_agent.hpp"
#include "http_client/curl_http_client.hpp"
#include "process/child.hpp"
#include "process/groups.hpp"
#include "process/os_error.hpp"
#include "process/stop_waker.hpp"
#include "text/utf8.hpp"

namespace korvane::benchmark {
namespace {

// All of standard input; "stopped" once `stop` fires, however long the writer keeps it open.
tl::expected<std::string, std::string> read_stdin(std::stop_token stop) {
  // The waker gives poll a second descriptor, so a stop request can end a wait that has no time
  // limit of its own.
  process::StopWaker waker(stop);
  std::string text;
  char buf[65536];
  for (;;) {
    // Built afresh on each round with revents at zero, so a poll cut short by a signal shows
    // nothing ready and falls through to the stop check and the next round.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return tl::unexpected("read stdin failed: " + process::os_error_text(errno));
    }
    // Looked at before the input, so a stop wins even when bytes are waiting as well.
    if (stop.stop_requested()) return tl::unexpected(std::string("stopped"));
    // Tests for any event, not just POLLIN: poll may report a closed pipe as POLLHUP alone, and
    // the read below must then run to see the end of input.
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return tl::unexpected("read stdin failed: " + process::os_error_text(errno));
    }
  }
  // Checked on the whole text, because a character of several bytes may be split between two reads
  // and each half would look invalid alone.
  if (!quorl::text::is_valid_utf8(text)) {
    return tl::unexpected(std::string("read stdin failed: stream did not contain valid UTF-8"));
  }
  return text;
}

// Ends in a line feed because the help text, which opens with an empty line, and the closing hint
// of a usage error are joined straight onto it.
constexpr std::string_view kUsage = "usage: korvane-swe < task.json\n";

// The {marks} are filled from the constants the program uses, so the text cannot drift from them.
constexpr std::string_view kHelp =
    "\n"
    "Runs one benchmark task: reads one JSON record {\"instance_id\", \"repo_path\", \"prompt\"}\n"
    "on standard input, runs the coding agent in repo_path's git repository and prints one\n"
    "JSON line {\"instance_id\", \"patch\", \"final_text\"} on standard output.\n"
    "\n"
    "Settings (environment):\n"
    "  KORVANE_DB_PATH              the application database with the provider rows\n"
    "                               (else KORVANE_BENCH_DB_PATH, else {default_db})\n"
    "  KORVANE_BENCH_PROVIDER_TYPE  the provider row to use (default: {default_provider})\n"
    "  KORVANE_BENCH_MODEL          the model to ask (default: {default_model})\n"
    "  KORVANE_BENCH_VERBOSE        a switch: progress lines on standard error\n"
    "  KORVANE_HTTP_IDLE_TIMEOUT_MS how long a provider request may receive nothing once\n"
    "                               connected, in ms (default: {default_idle_ms})\n"
    "  KORVANE_HTTP_CONNECT_TIMEOUT_MS  how long connecting, TLS handshake included, may take,\n"
    "                               in ms (default: {default_connect_ms})\n"
    "  KORVANE_PLAIN_START          a switch, for debugging under gdb or valgrind: commands\n"
    "                               start without the reaper that adopts what they leave running\n"
    "A switch takes {switch_words}.\n"
    "\n"
    "Exit status:\n"
    "  0    the result line was printed\n"
    "  1    the run failed: one message on standard error, nothing on standard output\n"
    "  2    the command line or a setting was not understood; nothing ran\n"
    "  {context_exit}  the application context could not be built\n"
    "  A signal that stops the run (SIGTERM, SIGINT, SIGHUP) ends the program by that same\n"
    "  signal, with nothing on standard output.\n"
    "\n"
    "Options:\n"
    "  -h, --help   this text\n"
    "  --version    the version\n";

// Fills the marks in kHelp one kind at a time. Braces that belong to no listed mark, such as those
// of the JSON examples, stay as they are.
std::string help_text() {
  // An environment in which every variable is missing, so the path shown is the built-in default
  // even when the user has set one of the database variables.
  const Env unset([](const char*) { return std::optional<std::string>(); });
  const std::pair<std::string_view, std::string> marks[] = {
      {"{default_db}", benchmark_db_path(unset).string()},
      {"{default_provider}", kDefaultProviderType},
      {"{default_model}", kDefaultModel},
      {"{default_idle_ms}", std::to_string(quorl::http_client::kDefaultIdleTimeout.count())},
      {"{default_connect_ms}", std::to_string(quorl::http_client::kDefaultConnectTimeout.count())},
      {"{switch_words}", std::string(base::kSwitchWords)},
      {"{context_exit}", std::to_string(app::kContextFailedExit)},
  };
  std::string text(kHelp);
  for (const auto& [mark, value] : marks) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      // Goes on behind the inserted value. Searching from its start would never end if a value
      // contained its own mark.
      at += value.size();
    }
  }
  return text;
}

// Flushes at once, so the text does not sit in the stream's buffer while the program goes on, for
// instance into the wait for a task.
void write_text(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// Help and version count only as the sole argument. With `--help x`, argc is 3, both branches are
// passed over and 'x' is named as unexpected; with `task.json` alone, that first argument is
// named.
std::optional<int> answer_command_line(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  const bool help = first == "--help" || first == "-h";
  const bool version = first == "--version";
  if (argc == 2 && help) {
    write_text(stdout, std::string(kUsage) + help_text());
    return 0;
  }
  if (argc == 2 && version) {
    write_text(stdout, std::string("korvane-swe ") + app::kVersion + "\n");
    return 0;
  }
  // A help or version flag that gets this far has argc above 2, so argv[2] exists. The argument
  // may hold any bytes, hence the conversion before it is printed.
  const std::string wrong =
      quorl::text::to_valid_utf8(std::string(help || version ? argv[2] : first));
  write_text(stderr, "korvane-swe: unexpected argument '" + wrong +
                         "': the task is read on standard input\n" + std::string(kUsage) +
                         "korvane-swe --help tells more\n");
  return 2;
}

// None lets the caller go on with the settings; otherwise the reader's message is shown unchanged
// between the program's name and the hint.
std::optional<int> refuse_settings(const tl::expected<Settings, std::string>& settings) {
  if (settings) return std::nullopt;
  write_text(stderr, "korvane-swe: " + settings.error() + "\nkorvane-swe --help tells more\n");
  return 2;
}

tl::expected<void, std::string> run_swe_agent_cli(const Settings& settings, std::stop_token stop) {
  // At a terminal the read would wait without a word.
  if (::isatty(STDIN_FILENO) == 1) {
    write_text(stderr,
               "korvane-swe reads the task on standard input (korvane-swe < task.json); type "
               "the JSON record and end it with Ctrl-D, or see korvane-swe --help\n");
  }
  auto text = read_stdin(stop);
  if (!text) return tl::unexpected(std::move(text.error()));
  // Parsed before anything is set or started, so a malformed task ends here with no process group
  // to clean up.
  auto input = parse_swe_agent_input(*text);
  if (!input) return tl::unexpected(std::move(input.error()));

  verbose_line("provider_type=" + settings.provider_type + " model=" + settings.model +
               " db=" + settings.db_path.string());
  // Set ahead of the run, since these are defaults for the whole process. An unset option leaves
  // the library's own value, the one the help text shows.
  if (settings.http_idle_timeout) {
    quorl::http_client::set_default_idle_timeout(*settings.http_idle_timeout);
  }
  if (settings.http_connect_timeout) {
    quorl::http_client::set_default_connect_timeout(*settings.http_connect_timeout);
  }
  // Kept in a named variable so that it lasts until this function returns, through the run and the
  // ending of its process groups.
  const auto notes = show_passed_over_notes();

  auto output = run_swe_agent(std::move(*input), settings, stop);
  // Whatever the run left running (a command's background job, a detached server) ends with it,
  // before the result is out.
  process::end_all_groups(process::kDefaultKillGrace);
  // Looked at only after the groups are ended, so a failed run is cleaned up just like a
  // successful one.
  if (!output) return tl::unexpected(std::move(output.error()));
  // A run told to stop prints nothing, even when it got to the end.
  if (stop.stop_requested()) return tl::unexpected(std::string("stopped"));

  return write_swe_agent_output(STDOUT_FILENO, *output);
}

}  // namespace korvane::benchmark
