// A loopback web server for the tests of the web tools, on cpp-httplib.
//
// It listens on 127.0.0.1 on a port chosen by the kernel. Routes are added through `routes()`
// before `start()`; every request is recorded (path, query and headers) before it is routed.
// The destructor stops the server and joins its thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::test_support {

struct PageRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;
  httplib::Headers headers;
};

class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // For adding routes before `start`.
  httplib::Server& routes() { return server_; }
  void start();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "") const;
  std::vector<PageRequest> requests() const;

 private:
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<PageRequest> requests_;
};

// A loopback port with nothing listening on it (bound once by the kernel's choice, then closed).
std::uint16_t closed_port();

// A socket listening on a loopback port of the kernel's choice, which goes into `port`; aborts
// when none can be had.
int listen_on_loopback(std::uint16_t& port);

}  // namespace korvane::test_support
