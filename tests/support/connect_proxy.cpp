/*
 * The accept loop hands each connection to a worker thread, which reads the request head, opens
 * the upstream socket, replies, and then relays bytes until one side ends. Each poll also watches
 * the read end of a stop pipe. Nothing is ever written there: closing the write end makes the read
 * end report a hang-up, which stays set and so wakes every thread. The mutex guards the tunnel and
 * worker lists.
 */
#include "connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "page_server.hpp"

namespace korvane::test_support {
namespace {

// send may take only part of the data, so the loop advances until all is gone. MSG_NOSIGNAL turns
// a write to a closed peer into a false return instead of a SIGPIPE.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns a connected socket that the caller must close, or -1. inet_pton resolves no names, so
// apart from "localhost" only IPv4 literals are accepted.
int connect_to(const std::string& authority) {
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(authority.c_str() + colon + 1)));
  std::string host = authority.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy() {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) std::abort();
  // The pipe and the listening socket must exist before the thread starts, because the accept loop
  // polls both at once.
  listen_fd_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  ::close(stop_pipe_[1]);
  // With the acceptor joined first, no worker can be added after the list is taken below.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The workers are joined without the lock, since one that is still recording its tunnel needs
    // the mutex to finish.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  ::close(stop_pipe_[0]);
  ::close(listen_fd_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

void ConnectProxy::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ConnectProxy::serve(int client) {
  // The request head, up to its blank line; a tunnel client sends nothing more before the reply.
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) {
      ::close(client);
      return;
    }
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
    // Not HTTP at all (a TLS hello, say): hang up at once, as an HTTP server would.
    if (head.front() < 'A' || head.front() > 'Z') {
      ::close(client);
      return;
    }
  }
  int upstream = -1;
  if (head.starts_with("CONNECT ")) {
    const auto end = head.find(' ', 8);
    const std::string authority = head.substr(8, end == std::string::npos ? 0 : end - 8);
    {
      std::lock_guard lock(mutex_);
      // Recorded before connecting, so a test also sees the tunnels that could not be opened.
      tunnels_.push_back(authority);
    }
    upstream = connect_to(authority);
  }
  const std::string reply =
      upstream >= 0
          ? "HTTP/1.1 200 Connection established\r\n\r\n"
          : "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (!write_all(client, reply.data(), reply.size()) || upstream < 0) {
    if (upstream >= 0) ::close(upstream);
    ::close(client);
    return;
  }
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // End of stream, a receive error or a failed write on either side ends the whole tunnel;
      // there is no half-closed state.
      open = n > 0 && write_all(i == 0 ? upstream : client, buf, static_cast<std::size_t>(n));
    }
    if (!open) break;
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace korvane::test_support
