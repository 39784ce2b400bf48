// One request after another on a kept-alive loopback connection to a server that writes an
// answer's head and body as two small writes with Nagle on, as many small servers do. The body
// waits for the ACK of the head, so a delayed ACK on our side shows up as time per request.
//
//   bench_quick_ack_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "http_client/curl_http_client.hpp"
#include "http_client/curl_transfer.hpp"

namespace {

using quorl::http_client::CurlHttpClient;
using quorl::http_client::Request;
using quorl::http_client::detail::SharePool;
using quorl::http_client::detail::Transfer;

class SplitWriteServer {
 public:
  SplitWriteServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SplitWriteServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string pending;
      char buffer[4096];
      for (;;) {
        const auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
          const ssize_t n = ::read(connection, buffer, sizeof buffer);
          if (n <= 0) break;
          pending.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        // A posted body (libcurl spells the header "Content-Length") is read before answering.
        std::size_t length = 0;
        if (const auto at = pending.find("Content-Length: "); at != std::string::npos && at < end) {
          length = std::stoul(pending.substr(at + 16));
        }
        if (pending.size() < end + 4 + length) {
          const ssize_t n = ::read(connection, buffer, sizeof buffer);
          if (n <= 0) break;
          pending.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        pending.erase(0, end + 4 + length);
        const std::string body = "{\"ok\":true}";
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
        if (::write(connection, head.data(), head.size()) < 0) break;
        if (::write(connection, body.data(), body.size()) < 0) break;
      }
      ::close(connection);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void SplitAnswerRoundTrip(benchmark::State& state) {
  SplitWriteServer server;
  auto pool = std::make_shared<SharePool>();
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/models";
  for (auto _ : state) {
    Transfer transfer(pool, request);
    transfer.pump({}, [] { return false; });
    if (transfer.failed() || transfer.status() != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(SplitAnswerRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// One request and its answer the way a turn makes them: through the client, body read to its end.
// The CPU time is this thread's: the transport's own work per request.
void ClientRequestAnswer(benchmark::State& state) {
  SplitWriteServer server;
  CurlHttpClient client;
  Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
  request.headers.append("Content-Type", "application/json");
  request.body = std::string(2048, 'x');
  for (auto _ : state) {
    auto response = client.send_streaming(request, {});
    if (!response) {
      state.SkipWithError("request failed");
      break;
    }
    std::size_t bytes = 0;
    while (auto piece = response->body->next({})) {
      if (!*piece) {
        state.SkipWithError("body failed");
        break;
      }
      bytes += (*piece)->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(ClientRequestAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
