// A loopback HTTP/1.1 server that plays the part of a model provider, in tests and in the
// `mock-provider` command.
//
// It listens on 127.0.0.1 on a port chosen by the kernel and answers every request, whatever its
// method or path, with the next response of its script, in order. Each response can be shaped to
// provoke the faults a client must survive: any status and headers, a body sent in pieces with a
// pause before each piece, chunked, fixed-length or close-delimited framing, a stall before the
// headers, a connection cut before the headers or in the middle of the body, a connection reset
// in the middle of the body, and a connection that hangs after its last piece. Every request is
// recorded exactly as it arrived: method, target, headers in wire order with their original
// spelling, and the decoded body.
//
// The server is written on plain sockets rather than on an HTTP library because tests must see
// the request headers in the order the client sent them, and must be able to break a connection
// at any byte.
//
// Threads: one accept thread and one thread per connection, all joined by the destructor. The
// public methods may be called from any thread. Every pause and hang ends at once when the server
// is destroyed, so a test never waits for a scripted delay to run out.
//
// When the script is exhausted, further requests get status 500 with the body
// "mock provider: no scripted response left" (they are still recorded).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct BodyPiece {
  std::string data;
  // Pause before this piece is written (after the headers for the first piece).
  std::chrono::milliseconds delay{0};
};

enum class BodyFraming {
  kChunked,        // Transfer-Encoding: chunked
  kContentLength,  // Content-Length: the sum of the pieces (see `MockResponse::cut`)
  kClose,          // no length; the body ends when the server closes the connection
};

struct MockResponse {
  int status = 200;
  std::string reason = "Scripted";
  // Sent in this order, after the framing header (Transfer-Encoding or Content-Length).
  HeaderList headers{};
  std::vector<BodyPiece> body{};
  BodyFraming framing = BodyFraming::kChunked;
  // Pause after the request has been read, before any byte of the response.
  std::chrono::milliseconds delay_before_headers{0};
  // After `delay_before_headers`, close the connection without sending anything.
  bool close_before_headers = false;
  // After the last piece, close the connection without ending the body: no terminating chunk for
  // chunked framing; for fixed-length framing the announced length is one byte more than the
  // pieces hold. A close-delimited body cannot be cut: closing is its normal end.
  bool cut = false;
  // After the last piece, reset the connection (a TCP RST): the client reads "connection reset
  // by peer" in place of the rest of the body.
  bool reset = false;
  // After the last piece, keep the connection open, sending nothing, until the client closes it
  // or the server is destroyed.
  bool hang = false;

  // A 200 event-stream response ("Content-Type: text/event-stream"), one piece per text.
  static MockResponse event_stream(std::vector<std::string> pieces);
  // A response with one body piece and the given content type.
  static MockResponse text(int status, std::string body, std::string content_type = "text/plain");
};

struct RecordedRequest {
  std::string method;
  std::string target;          // path with query, as on the request line
  std::string version;         // "HTTP/1.1"
  HeaderList headers;          // wire order and spelling
  std::string body;            // after removing chunked framing
  std::size_t connection = 0;  // which accepted connection carried it, counting from 0
  // When the whole request had been read: tests measure the spacing of a client's retries.
  std::chrono::steady_clock::time_point received_at{};

  // The first value of the header, names compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  // Header names in wire order, lower-cased.
  std::vector<std::string> header_names() const;
};

class MockProviderServer {
 public:
  // Starts listening at once. Aborts the process if no socket can be opened on loopback.
  explicit MockProviderServer(std::vector<MockResponse> script = {});
  ~MockProviderServer();

  MockProviderServer(const MockProviderServer&) = delete;
  MockProviderServer& operator=(const MockProviderServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;

  // Appends responses to the end of the script.
  void push(MockResponse response);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far, whether or not a request arrived on them.
  std::size_t connection_count() const;
  // The places in the script of the responses whose client closed the connection before every
  // scripted piece of the body was written, in the order the server found out. A client's close
  // is seen when the next write fails, so at most two pieces later.
  std::vector<std::size_t> abandoned() const;

  // Called after each request has been recorded, with every request recorded so far, on the
  // connection's thread and without any lock of the server held.
  void on_request(std::function<void(const std::vector<RecordedRequest>&)> observer);

  // Stops accepting and serving: ends every pause and hang, and wakes `wait_until_served`. The
  // destructor calls it; calling it more than once is harmless.
  void stop();

  // Blocks until `count` scripted responses have been completely sent (or cut, or abandoned by
  // the client), or the server is shutting down.
  void wait_until_served(std::size_t count);

 private:
  void accept_loop();
  void serve(int fd, std::size_t connection);
  enum class Outcome { kKeep, kClose, kAbandoned };
  // Writes one response: whether the connection may carry another request, or must close, or
  // was closed by the client before the body was written.
  Outcome respond(int fd, const MockResponse& response, const RecordedRequest& request);
  // Sleeps for `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<MockResponse> script_;
  std::size_t next_ = 0;
  std::size_t served_ = 0;
  std::size_t connections_ = 0;
  std::vector<RecordedRequest> recorded_;
  std::vector<std::size_t> abandoned_;
  std::function<void(const std::vector<RecordedRequest>&)> observer_;

  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace korvane::test_support
