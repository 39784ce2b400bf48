// mock-provider: serves a mock provider script on loopback, for trying the program without a real
// provider (scripts/run.sh, the README) and for end-to-end tests.
//
//   mock-provider SCRIPT.json [--record FILE] [--exit-when-done]
//
// The script format is described in mock-provider/src/mock_provider_script.hpp. The first line on
// standard output is the port and the base URL, separated by one blank:
//   40123 http://127.0.0.1:40123
// With --record, FILE is rewritten after every request with all requests recorded so far (the
// JSON array described in the same header); it is replaced by rename, so a reader never sees a
// half-written file. The command runs until SIGTERM or SIGINT, or, with --exit-when-done, until
// every scripted response has been served. Exit status 0, or 2 on a usage or script error.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "mock_provider.hpp"
#include "mock_provider_script.hpp"

using korvane::test_support::MockProviderServer;
using korvane::test_support::RecordedRequest;

namespace {

int usage() {
  std::fputs("usage: mock-provider SCRIPT.json [--record FILE] [--exit-when-done]\n", stderr);
  return 2;
}

void write_records(const std::string& path, const std::vector<RecordedRequest>& requests) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << korvane::test_support::recorded_requests_json(requests).dump(
               2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
        << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, record_path;
  bool exit_when_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--record" && i + 1 < argc) {
      record_path = argv[++i];
    } else if (arg == "--exit-when-done") {
      exit_when_done = true;
    } else if (script_path.empty() && !arg.starts_with("--")) {
      script_path = arg;
    } else {
      return usage();
    }
  }
  if (script_path.empty()) return usage();

  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mock-provider: cannot open %s\n", script_path.c_str());
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) {
    std::fprintf(stderr, "mock-provider: %s is not JSON\n", script_path.c_str());
    return 2;
  }
  auto script = korvane::test_support::parse_mock_script(json);
  if (!script) {
    std::fprintf(stderr, "mock-provider: %s\n", script.error().c_str());
    return 2;
  }
  std::size_t scripted = script->size();

  // Blocked before any thread starts, so only sigwait below ever takes these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  MockProviderServer server(std::move(*script));
  if (!record_path.empty()) {
    write_records(record_path, {});
    auto file_mutex = std::make_shared<std::mutex>();
    server.on_request([record_path, file_mutex](const std::vector<RecordedRequest>& all) {
      std::lock_guard lock(*file_mutex);
      write_records(record_path, all);
    });
  }
  std::cout << server.port() << " " << server.base_url() << std::endl;

  std::thread done_waiter;
  if (exit_when_done) {
    done_waiter = std::thread([&server, scripted] {
      server.wait_until_served(scripted);
      ::kill(::getpid(), SIGTERM);
    });
  }
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  if (done_waiter.joinable()) done_waiter.join();
  return 0;
}
