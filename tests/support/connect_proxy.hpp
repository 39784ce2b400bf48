// A loopback HTTP proxy that only tunnels: it answers each "CONNECT host:port" with
// "HTTP/1.1 200 Connection established" and then relays bytes both ways between the client and
// a TCP connection to that host and port, until either side closes. Other methods get 405, and
// a connection whose first byte is not an upper-case letter (not HTTP at all, a TLS hello for
// instance) is closed at once. A tunnel to the proxy's own port therefore leads to a server that
// hangs up on TLS, which makes a TLS handshake through the tunnel fail at once.
//
// Threads: one accept thread and one thread per tunnel, all joined by the destructor, which
// also ends every open tunnel.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test_support {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The authority of every CONNECT request so far ("127.0.0.1:8080"), in arrival order.
  std::vector<std::string> tunnels() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> tunnels_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace korvane::test_support
