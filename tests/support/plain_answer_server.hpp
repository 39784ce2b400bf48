// A loopback server that speaks plain HTTP whatever it is sent: on each connection it reads what
// comes first (a TLS hello, say), answers "HTTP/1.0 400 Bad Request" and closes, as a plain-http
// development server does when a client starts TLS with it.
//
// Threads: one accept thread, joined by the destructor; connections are served on it, one by one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace korvane::test_support {

class PlainAnswerServer {
 public:
  PlainAnswerServer();
  ~PlainAnswerServer();
  PlainAnswerServer(const PlainAnswerServer&) = delete;
  PlainAnswerServer& operator=(const PlainAnswerServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections answered so far.
  std::size_t answered() const { return answered_.load(); }

 private:
  void accept_loop();

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> answered_{0};
  std::thread acceptor_;
};

}  // namespace korvane::test_support
