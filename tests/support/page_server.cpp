/*
 * Runs an HTTP server on a background thread and keeps a record of the requests it gets, and
 * offers two helpers for raw loopback ports. The constructor binds the port, so `port` and `url`
 * hold good before `start` sets the thread listening. Requests are recorded on the server's
 * threads and read from the test's, with one mutex guarding the list.
 */
#include "page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace korvane::test_support {

PageServer::PageServer() {
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "page server: cannot listen on loopback\n";
    std::abort();
  }
  port_ = static_cast<std::uint16_t>(port);
  // `Unhandled` lets normal routing go on after the request is noted, so requests that match no
  // route are recorded as well.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(PageRequest{req.method, req.target, req.path, req.headers});
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

PageServer::~PageServer() {
  server_.stop();
  // The thread is not joinable when `start` was never called.
  if (thread_.joinable()) thread_.join();
}

// Call it once: assigning to a `std::thread` that is still joinable ends the program.
void PageServer::start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // `stop` only reaches a server that is running; wait for that so the destructor cannot miss
  // it. Connections made meanwhile wait in the listening socket's backlog.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string PageServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy, so the caller can look through it while further requests arrive.
std::vector<PageRequest> PageServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The caller owns the returned descriptor and must close it. The zeroed `sin_port` asks the kernel
// for a free port, and `getsockname` writes its choice back into `addr`.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::cerr << "listen_on_loopback: cannot listen on loopback\n";
    std::abort();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Binds without listening, so connections to the port are refused; `addr` still holds the number
// once the socket is closed.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::cerr << "closed_port: cannot bind on loopback\n";
    std::abort();
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace korvane::test_support
