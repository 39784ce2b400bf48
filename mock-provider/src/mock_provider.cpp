/*
 * Plays a fixed list of HTTP responses to whoever connects on loopback and records what was asked.
 * The accept loop gives each connection its own thread, which alternates between reading one
 * request from a carried-over buffer and writing the next scripted response, until an outcome
 * other than keep ends the connection. Script position, recordings and counters are shared by the
 * connection threads and guarded by one mutex; socket reads and writes happen outside it. Shutdown
 * travels two ways: a flag with a condition variable ends timed pauses, and a closed pipe ends
 * blocking polls.
 */
#include "mock_provider.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/ascii.hpp"

namespace korvane::test_support {
namespace {

// Limits how far the buffer may grow while a line or head is still incomplete. It is tested before
// another read, so the buffer can pass it by up to one read of 16 KiB. Bodies are not held to it.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads errno, so call it directly after the failed call, before another library call can
// overwrite it.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "mock provider: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// A send may accept only part of the data, so the view shrinks by what was taken until it is
// empty. MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
// SIGPIPE would by default kill the process. Empty data succeeds without a send.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes written to a connection that its peer has not acknowledged; 0 once the connection is
// gone, as they never will be.
int unacknowledged_bytes(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  // CLOSE_WAIT counts as alive because a client that has shut down only its sending side can still
  // acknowledge data.
  if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return 0;
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// Reads what is available into `buf`; false on end of stream, error or stop.
bool read_more(int fd, int stop_fd, std::string& buf) {
  // Waits without a timeout on both descriptors, so the stop pipe is what frees a thread whose
  // client stays silent. Closing the pipe's write end shows up as POLLHUP, which poll reports
  // unasked, hence the test for any event. Stop wins when data is ready too.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) return false;
    break;
  }
  char chunk[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Makes sure `buf` holds at least `n` bytes.
bool fill(int fd, int stop_fd, std::string& buf, std::size_t n) {
  while (buf.size() < n) {
    if (!read_more(fd, stop_fd, buf)) return false;
  }
  return true;
}

// Takes one CRLF-terminated line off the front of `buf`.
bool take_line(int fd, int stop_fd, std::string& buf, std::string& line) {
  std::size_t pos;
  // Bytes after the line stay in the buffer for the next call, since one read can bring several
  // lines or the start of chunk data.
  while ((pos = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeadBytes || !read_more(fd, stop_fd, buf)) return false;
  }
  line = buf.substr(0, pos);
  buf.erase(0, pos + 2);
  return true;
}

// Reads one request off the connection; `buf` carries bytes over between requests.
bool read_request(int fd, int stop_fd, std::string& buf, RecordedRequest& out) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeadBytes || !read_more(fd, stop_fd, buf)) return false;
  }
  // The views below point into `buf`, so it must stay unchanged until their parts have been copied
  // into `out`; the head is erased only after that.
  std::string_view head(buf.data(), end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The target is what lies between the first and last space: in "POST /v1/x HTTP/1.1" these are
  // at 4 and 10, giving the 5 characters from 5. A line with fewer than two spaces fails the
  // request.
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.version = std::string(request_line.substr(sp2 + 1));
  // `line_end` is the CRLF before the next header line; the last line has none after it and ends
  // the loop. A line without a colon fails the whole request, so the connection closes with
  // nothing recorded.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    out.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }
  buf.erase(0, end + 4);

  // Must come before the body is read: a client that sent this header may hold the body back until
  // it gets the interim answer, and both sides would wait.
  if (auto expect = out.header("expect");
      expect && quorl::text::ascii_lowercase(*expect) == "100-continue") {
    if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  auto encoding = out.header("transfer-encoding");
  // Searching within the value also accepts a list such as "gzip, chunked". This branch returns by
  // itself, so a Content-Length sent alongside is ignored.
  if (encoding && quorl::text::ascii_lowercase(*encoding).find("chunked") != std::string::npos) {
    std::string line;
    for (;;) {
      if (!take_line(fd, stop_fd, buf, line)) return false;
      // Parsing stops at the first character that is not a hex digit, which drops chunk
      // extensions: "1a;x=y" gives 26.
      std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailers end with an empty line.
        do {
          if (!take_line(fd, stop_fd, buf, line)) return false;
        } while (!line.empty());
        return true;
      }
      // The two extra bytes are the CRLF after the data. For "5\r\nhello\r\n" the size line is
      // already gone, so 7 bytes are awaited, 5 go to the body and 7 leave the buffer.
      if (!fill(fd, stop_fd, buf, size + 2)) return false;
      out.body.append(buf, 0, size);
      buf.erase(0, size + 2);
    }
  }
  // Without either header the body stays empty. Bytes beyond the announced length remain in `buf`
  // as the start of the next request.
  if (auto length = out.header("content-length")) {
    std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
    if (!fill(fd, stop_fd, buf, size)) return false;
    out.body = buf.substr(0, size);
    buf.erase(0, size);
  }
  return true;
}

// The size is written in hex, so 26 bytes are announced as "1a". Empty data would produce
// "0\r\n\r\n", the end of the body, so callers must not pass it.
std::string chunk_of(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out.append("\r\n");
  return out;
}

}  // namespace

MockResponse MockResponse::event_stream(std::vector<std::string> pieces) {
  MockResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  for (auto& p : pieces) r.body.push_back({std::move(p), {}});
  return r;
}

MockResponse MockResponse::text(int status, std::string body, std::string content_type) {
  MockResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body.push_back({std::move(body), {}});
  r.framing = BodyFraming::kContentLength;
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string wanted = quorl::text::ascii_lowercase(name);
  for (const auto& [n, v] : headers) {
    if (quorl::text::ascii_lowercase(n) == wanted) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(quorl::text::ascii_lowercase(h.first));
  return names;
}

// The thread starts last because the accept loop uses the listening socket and the stop pipe at
// once. Since listening begins before that, a client may connect as soon as the constructor
// returns. Port 0 lets the kernel choose, and getsockname then reads back the choice.
MockProviderServer::MockProviderServer(std::vector<MockResponse> script)
    : script_(std::move(script)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) die("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listen_fd_, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("getsockname");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void MockProviderServer::stop() {
  {
    // The flag changes under the mutex so that a waiter cannot test it, miss the notification and
    // then sleep on. The early return keeps the pipe from being closed twice.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  // The pipe's write end closing wakes every poll on its read end, now and later.
  ::close(stop_pipe_[1]);
}

MockProviderServer::~MockProviderServer() {
  stop();
  // The acceptor is joined first, so no worker can be added once the list is taken. Workers are
  // joined without the lock because they need it to finish, and the descriptors close last because
  // the threads poll them.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
}

std::string MockProviderServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Works on an exhausted script too: the next request to arrive gets the new response.
void MockProviderServer::push(MockResponse response) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(response));
}

std::vector<RecordedRequest> MockProviderServer::requests() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

std::size_t MockProviderServer::request_count() const {
  std::lock_guard lock(mutex_);
  return recorded_.size();
}

std::size_t MockProviderServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::size_t> MockProviderServer::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void MockProviderServer::on_request(
    std::function<void(const std::vector<RecordedRequest>&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// `count` is a total since construction, not since this call. The status 500 answers given after
// the script runs out do not add to it.
void MockProviderServer::wait_until_served(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || served_ >= count; });
}

void MockProviderServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // A connection accepted while the server was stopping gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    const std::size_t connection = connections_++;
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

bool MockProviderServer::pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) return true;
  std::unique_lock lock(mutex_);
  // The predicate sends the wait back to sleep when another thread merely reports a served
  // response. The wait returns whether the server is stopping, hence the negation.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void MockProviderServer::serve(int fd, std::size_t connection) {
  // Outlives the single request, because a read may already have fetched the beginning of the next
  // one.
  std::string buf;
  for (;;) {
    RecordedRequest request;
    if (!read_request(fd, stop_pipe_[0], buf, request)) break;
    request.connection = connection;
    std::optional<MockResponse> response;
    std::size_t place = 0;
    std::function<void(const std::vector<RecordedRequest>&)> observer;
    std::vector<RecordedRequest> snapshot;
    {
      std::lock_guard lock(mutex_);
      // Taking the time under the lock keeps the times in the same order as the recordings.
      // Recording precedes the answer, so a client holding its response can already find its
      // request in requests().
      request.received_at = std::chrono::steady_clock::now();
      recorded_.push_back(request);
      if (next_ < script_.size()) {
        place = next_;
        // The response is copied because push() may move the script's storage while this thread is
        // still sending. Connections share `next_`, so responses go out in the order requests
        // reach this lock.
        response = script_[next_++];
      }
      observer = observer_;
      if (observer) snapshot = recorded_;
    }
    // Called on copies with the lock released, so the observer may use the server's public methods
    // without deadlock. The response waits until it returns.
    if (observer) observer(snapshot);
    Outcome outcome = Outcome::kClose;
    if (response) {
      outcome = respond(fd, *response, request);
      {
        std::lock_guard lock(mutex_);
        // Updated together with `served_`, so a thread woken by wait_until_served also sees this
        // entry.
        if (outcome == Outcome::kAbandoned) abandoned_.push_back(place);
        ++served_;
      }
      changed_.notify_all();
    } else {
      outcome =
          respond(fd, MockResponse::text(500, "mock provider: no scripted response left"), request);
    }
    if (outcome != Outcome::kKeep) break;
  }
  ::close(fd);
}

// After the pieces, `hang` is considered before `reset`, and `reset` before `cut`; a response with
// several of them set follows the first. The descriptor stays open here, since serve() closes it
// for any outcome but keep.
MockProviderServer::Outcome MockProviderServer::respond(int fd, const MockResponse& response,
                                                        const RecordedRequest& request) {
  if (!pause(response.delay_before_headers) || response.close_before_headers) {
    return Outcome::kClose;
  }

  std::size_t total = 0;
  for (const auto& piece : response.body) total += piece.data.size();
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  switch (response.framing) {
    case BodyFraming::kChunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case BodyFraming::kContentLength:
      // With `cut`, pieces of 2 and 3 bytes are announced as 6, so the client still expects a byte
      // when the connection closes.
      head += "Content-Length: " + std::to_string(total + (response.cut ? 1 : 0)) + "\r\n";
      break;
    case BodyFraming::kClose:
      head += "Connection: close\r\n";
      break;
  }
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head)) return Outcome::kAbandoned;

  for (const auto& piece : response.body) {
    // The pause comes before the test for an empty piece, so an empty piece with a delay simply
    // stalls the body. A server stop during it counts as a close, not as abandoned by the client.
    if (!pause(piece.delay)) return Outcome::kClose;
    if (piece.data.empty()) continue;  // an empty chunk would end a chunked body
    std::string wire =
        response.framing == BodyFraming::kChunked ? chunk_of(piece.data) : piece.data;
    if (!send_all(fd, wire)) return Outcome::kAbandoned;
  }

  if (response.hang) {
    // Wait for the client to go away (or the server to stop); anything it sends is ignored.
    std::string ignored;
    while (read_more(fd, stop_pipe_[0], ignored)) ignored.clear();
    return Outcome::kClose;
  }
  if (response.reset) {
    // A close drops what the socket has not yet sent, so the reset waits until the client's end
    // has the whole body: it sees the answer, then the reset, however slowly it reads.
    int nodelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    // There is no event to wait for here, so the count is polled every millisecond. The loop also
    // ends when the connection is gone, which reads as 0, or when the server stops.
    while (unacknowledged_bytes(fd) > 0) {
      if (!pause(std::chrono::milliseconds(1))) break;
    }
    // A zero linger time makes the close send a reset instead of the orderly end.
    linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    return Outcome::kClose;
  }
  if (response.cut || response.framing == BodyFraming::kClose) return Outcome::kClose;
  // A failure here is not reported as abandoned, because every piece has been written by now.
  if (response.framing == BodyFraming::kChunked && !send_all(fd, "0\r\n\r\n")) {
    return Outcome::kClose;
  }
  // HTTP/1.1 connections persist by default, so a request without this header keeps its
  // connection.
  auto connection = request.header("connection");
  const bool closing = connection && quorl::text::ascii_lowercase(*connection) == "close";
  return closing ? Outcome::kClose : Outcome::kKeep;
}

}  // namespace korvane::test_support
