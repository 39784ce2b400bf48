// Stands between a language-server client and a real server, and holds back what the server
// publishes, as a loaded machine makes a server publish late, but on demand:
//
//   publication-relay --hold MS [--drop-progress] [--silent-after-initialize] [--cpu-share F]
//                     [--log FILE] -- PROGRAM [ARGS...]
//
// PROGRAM runs with the relay's standard error and its own pipes. What the client sends goes to
// it unchanged; what it sends back goes to the client at once, except each
// textDocument/publishDiagnostics notification, which goes MS milliseconds after it arrived (in
// the order they arrived). --drop-progress drops every $/progress the server sends, as a server
// (or a proxy) that hides its work. --silent-after-initialize passes on the answer to initialize
// and nothing the server sends after it, as a server that answers and then says nothing.
// --cpu-share lets PROGRAM (and what it starts in its group) run only that share of each tenth of a
// second, stopping it the rest, as a loaded machine slows it.
// --log appends each message, one JSON text per line with the time it arrived ("received_ms", from
// the relay's start), who sent it and whether it was held. The relay ends when the server's output
// ends, with the server's exit status.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "modules/lsp/json_rpc_frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int usage() {
  std::fputs(
      "usage: publication-relay --hold MS [--drop-progress] [--silent-after-initialize] "
      "[--cpu-share F] [--log FILE] -- PROGRAM [ARGS...]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds hold{0};
  bool drop_progress = false;
  bool silent_after_initialize = false;
  double cpu_share = 1;
  std::string log;
  int program = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--hold" && i + 1 < argc) {
      hold = std::chrono::milliseconds(std::stoi(argv[++i]));
    } else if (arg == "--drop-progress") {
      drop_progress = true;
    } else if (arg == "--silent-after-initialize") {
      silent_after_initialize = true;
    } else if (arg == "--cpu-share" && i + 1 < argc) {
      cpu_share = std::stod(argv[++i]);
    } else if (arg == "--log" && i + 1 < argc) {
      log = argv[++i];
    } else if (arg == "--") {
      program = i + 1;
      break;
    } else {
      return usage();
    }
  }
  if (program == 0 || program >= argc) return usage();

  int to_server[2];
  int from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return 3;
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    ::setpgid(0, 0);
    ::dup2(to_server[0], 0);
    ::dup2(from_server[1], 1);
    for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1]}) ::close(fd);
    ::execvp(argv[program], argv + program);
    std::_Exit(127);
  }
  ::close(to_server[0]);
  ::close(from_server[1]);
  ::setpgid(child, child);
  if (cpu_share < 1) {
    // Until the server has gone: its group stopped for the rest of each tenth of a second.
    std::thread([child, cpu_share] {
      const auto running = std::chrono::microseconds(static_cast<int64_t>(cpu_share * 100'000));
      while (::kill(-child, SIGCONT) == 0) {
        std::this_thread::sleep_for(running);
        ::kill(-child, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::microseconds(100'000) - running);
      }
    }).detach();
  }

  const auto started = Clock::now();
  const auto log_message = [&](std::string_view from, const std::string& body, bool held) {
    if (log.empty()) return;
    quorl::json::Value line = {
        {"received_ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()},
        {"from", from},
        {"held", held}};
    if (auto message = quorl::json::parse(body)) line["message"] = std::move(*message);
    std::ofstream(log, std::ios::app) << quorl::json::dump(line) << "\n";
  };
  // The client's messages go through as they come; its end is the server's end of input.
  std::thread forward([in = to_server[1], &log_message] {
    korvane::lsp::FrameDecoder client;
    char buffer[65536];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) {
      const std::string_view bytes(buffer, static_cast<size_t>(n));
      client.feed(bytes);
      for (auto body = client.next(); body && *body; body = client.next()) {
        log_message("client", **body, false);
      }
      if (!write_all(in, bytes)) break;
    }
    ::close(in);
  });
  forward.detach();

  korvane::lsp::FrameDecoder decoder;
  std::deque<std::pair<Clock::time_point, std::string>> held;
  bool initialized = false;
  char buffer[65536];
  for (bool open = true; open || !held.empty();) {
    while (!held.empty() && held.front().first <= Clock::now()) {
      write_all(1, korvane::lsp::frame_message(held.front().second));
      held.pop_front();
    }
    if (!open) {
      if (!held.empty()) std::this_thread::sleep_until(held.front().first);
      continue;
    }
    int wait_ms = -1;  // until the server writes
    if (!held.empty()) {
      wait_ms = std::max<int>(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                      held.front().first - Clock::now())
                                                      .count()));
    }
    pollfd output{from_server[0], POLLIN, 0};
    if (::poll(&output, 1, wait_ms) == 0) continue;
    const ssize_t n = ::read(from_server[0], buffer, sizeof buffer);
    if (n <= 0) {
      open = false;
      continue;
    }
    decoder.feed(std::string_view(buffer, static_cast<size_t>(n)));
    for (;;) {
      auto body = decoder.next();
      if (!body || !*body) break;
      const auto message = quorl::json::parse(**body);
      const bool publication =
          message && message->value("method", "") == "textDocument/publishDiagnostics";
      log_message("server", **body, publication);
      if (drop_progress && message && message->value("method", "") == "$/progress") continue;
      if (silent_after_initialize) {
        // Only the first answer goes on: the answer to initialize, the client's first request.
        if (initialized || !message || message->contains("method")) continue;
        initialized = true;
      }
      if (publication) {
        held.emplace_back(Clock::now() + hold, std::move(**body));
      } else {
        write_all(1, korvane::lsp::frame_message(**body));
      }
    }
  }
  int status = 0;
  ::kill(-child, SIGCONT);
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
