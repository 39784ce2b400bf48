#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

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
  process::StopWaker waker(stop);
  std::string text;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return tl::unexpected("read stdin failed: " + process::os_error_text(errno));
    }
    if (stop.stop_requested()) return tl::unexpected(std::string("stopped"));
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
  if (!quorl::text::is_valid_utf8(text)) {
    return tl::unexpected(std::string("read stdin failed: stream did not contain valid UTF-8"));
  }
  return text;
}

constexpr std::string_view kUsage = "usage: korvane-swe < task.json\n";

constexpr std::string_view kHelp =
    "\n"
    "Runs one benchmark task: reads one JSON record {\"instance_id\", \"repo_path\", \"prompt\"}\n"
    "on standard input, runs the coding agent in repo_path's git repository and prints one\n"
    "JSON line {\"instance_id\", \"patch\", \"final_text\"} on standard output.\n"
    "\n"
    "Settings (environment):\n"
    "  KORVANE_DB_PATH              the application database with the provider rows\n"
    "                               (else KORVANE_BENCH_DB_PATH, else {default_db})\n"
    "  KORVANE_BENCH_PROVIDER_TYPE  the provider row to use (default: moonshotai)\n"
    "  KORVANE_BENCH_MODEL          the model to ask (default: kimi-k2.6)\n"
    "  KORVANE_BENCH_VERBOSE=1      progress lines on standard error\n"
    "  KORVANE_HTTP_IDLE_TIMEOUT_MS how long a provider request may receive nothing\n"
    "                               (default: 300000)\n"
    "  KORVANE_PLAIN_START=1        for debugging under gdb or valgrind: commands start\n"
    "                               without the reaper that adopts what they leave running\n"
    "\n"
    "Exit status:\n"
    "  0  the result line was printed\n"
    "  1  the run failed: one message on standard error, nothing on standard output\n"
    "  2  the command line was not understood; nothing ran\n"
    "\n"
    "Options:\n"
    "  -h, --help   this text\n"
    "  --version    the version\n";

void write_text(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::optional<int> answer_command_line(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  const bool help = first == "--help" || first == "-h";
  const bool version = first == "--version";
  if (argc == 2 && help) {
    const Env unset([](const char*) { return std::optional<std::string>(); });
    std::string text(kHelp);
    const std::string mark = "{default_db}";
    text.replace(text.find(mark), mark.size(), benchmark_db_path(unset).string());
    write_text(stdout, std::string(kUsage) + text);
    return 0;
  }
  if (argc == 2 && version) {
    write_text(stdout, std::string("korvane-swe ") + app::kVersion + "\n");
    return 0;
  }
  const std::string wrong =
      quorl::text::to_valid_utf8(std::string(help || version ? argv[2] : first));
  write_text(stderr, "korvane-swe: unexpected argument '" + wrong +
                         "': the task is read on standard input\n" + std::string(kUsage) +
                         "korvane-swe --help tells more\n");
  return 2;
}

tl::expected<void, std::string> run_swe_agent_cli(std::stop_token stop) {
  // At a terminal the read would wait without a word.
  if (::isatty(STDIN_FILENO) == 1) {
    write_text(stderr,
               "korvane-swe reads the task on standard input (korvane-swe < task.json); type "
               "the JSON record and end it with Ctrl-D, or see korvane-swe --help\n");
  }
  auto text = read_stdin(stop);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto input = parse_swe_agent_input(*text);
  if (!input) return tl::unexpected(std::move(input.error()));

  const Env env = Env::process();
  const std::filesystem::path db_path = benchmark_db_path(env);
  const std::string provider_type = provider_type_setting(env);
  const std::string model = model_setting(env);
  verbose_line("provider_type=" + provider_type + " model=" + model + " db=" + db_path.string(),
               env);
  if (auto idle = http_idle_timeout_setting(env))
    quorl::http_client::set_default_idle_timeout(*idle);
  show_passed_over_notes();

  auto output = run_swe_agent(std::move(*input), db_path, provider_type, model, stop);
  // Whatever the run left running (a command's background job, a detached server) ends with it,
  // before the result is out.
  process::end_all_groups(process::kDefaultKillGrace);
  if (!output) return tl::unexpected(std::move(output.error()));
  // A run told to stop prints nothing, even when it got to the end.
  if (stop.stop_requested()) return tl::unexpected(std::string("stopped"));

  return write_swe_agent_output(STDOUT_FILENO, *output);
}

}  // namespace korvane::benchmark
