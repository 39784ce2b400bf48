#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace

tl::expected<void, std::string> run_swe_agent_cli(std::stop_token stop) {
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
