/*
 * Runs the connection to one language server on a poll loop of its own, sharing state with calling
 * threads under mutex_. Senders append framed bytes to outgoing_ and then write to the wake-up
 * pipe; each round of run() moves those bytes into its Loop, polls, writes, reads and passes
 * decoded bodies through take() to dispatch(). An answer is matched by id and stored in the
 * Pending on which request() waits. The end comes from abort(), which fails the waiters at once,
 * or from the loop through finish(), which first refuses new sends, then calls on_end and only
 * then fails the waiters.
 */
#include "modules/lsp/json_rpc_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "modules/lsp/json_rpc_frame.hpp"

namespace korvane::lsp {
namespace {

constexpr std::string_view kStoppedText = "service stopped";

void set_nonblocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string errno_text(int err) { return std::strerror(err); }

// Renders an error answer ({code, message}) the one way every caller sees it.
std::string error_answer_text(const JsonRpcClient::Json& error) {
  // An error of {"code": -32601, "message": "No such method x"} becomes "No such method x
  // (-32601)". Without an integer code the message stands alone, and a missing or non-string
  // message leaves "unknown error".
  std::string message = "unknown error";
  if (error.is_object()) {
    if (auto it = error.find("message"); it != error.end() && it->is_string()) {
      message = it->get<std::string>();
    }
    if (auto it = error.find("code"); it != error.end() && it->is_number_integer()) {
      return fmt::format("{} ({})", message, it->get<int64_t>());
    }
  }
  return message;
}

}  // namespace

tl::expected<std::unique_ptr<JsonRpcClient>, std::string> JsonRpcClient::start(Options options) {
  int wake[2];
  // Both ends are non-blocking: wake() must not hold up a sender when the pipe is full, and the
  // loop drains the pipe by reading until a read fails.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return tl::make_unexpected(fmt::format("wake-up pipe: {}", errno_text(errno)));
  }
  std::unique_ptr<JsonRpcClient> client(new JsonRpcClient(std::move(options), wake[0], wake[1]));
  try {
    // The thread keeps the raw pointer, which stays valid when the unique_ptr is moved to the
    // caller. If the thread cannot be made, run() never starts, so on_end is not called, and the
    // destructor closes the pipe.
    client->thread_ = std::thread([raw = client.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return tl::make_unexpected(fmt::format("main loop thread: {}", e.what()));
  }
  return client;
}

JsonRpcClient::JsonRpcClient(Options options, int wake_read, int wake_write)
    : options_(std::move(options)), wake_read_(wake_read), wake_write_(wake_write) {
  // The loop serves several descriptors on one thread, so no read or write may wait.
  // read_after_exit() depends on this too: it reads until nothing is left.
  set_nonblocking(options_.read_fd);
  set_nonblocking(options_.write_fd);
  set_nonblocking(options_.stderr_fd);
}

JsonRpcClient::~JsonRpcClient() {
  // The loop must have ended before the wake-up pipe is closed, since it polls and reads that
  // pipe. The destructor must not run on the loop thread, for instance from a handler, because a
  // thread cannot join itself.
  abort();
  if (thread_.joinable()) thread_.join();
  ::close(wake_read_);
  ::close(wake_write_);
}

void JsonRpcClient::keep_stderr(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  stderr_tail_ += bytes;
  // Drops the oldest bytes: with 4000 held and 200 added, the first 104 go and 4096 remain.
  if (stderr_tail_.size() > kStderrTail) stderr_tail_.erase(0, stderr_tail_.size() - kStderrTail);
}

std::string JsonRpcClient::stderr_tail() const {
  std::lock_guard lock(mutex_);
  return stderr_tail_;
}

bool JsonRpcClient::running() const {
  std::lock_guard lock(mutex_);
  // Turns false as soon as abort() is called, although the thread may still be finishing its
  // round.
  return !ended_;
}

void JsonRpcClient::wake() {
  const char byte = 1;
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  [[maybe_unused]] auto n = ::write(wake_write_, &byte, 1);
}

void JsonRpcClient::abort() {
  {
    std::lock_guard lock(mutex_);
    abort_requested_ = true;
    if (!ended_) {
      // The first end decides the text; an abort after the loop has failed keeps the loop's error.
      ended_ = true;
      end_text_ = kStoppedText;
    }
    for (auto& [id, pending] : pending_) {
      // An answer that is already there is kept, as its waiter may not have woken to take it yet.
      if (!pending->answer) pending->answer = tl::make_unexpected(end_text_);
    }
  }
  answered_.notify_all();
  wake();
}

tl::expected<void, std::string> JsonRpcClient::enqueue(const Json& message) {
  // mutex_ is held by the caller.
  if (ended_) return tl::make_unexpected(end_text_);
  // Whole frames are appended under the lock, so messages from different threads cannot mix and
  // leave in the order they were queued.
  outgoing_ += frame_message(quorl::json::dump(message));
  return {};
}

tl::expected<void, std::string> JsonRpcClient::notify(std::string_view method, Json params) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  {
    std::lock_guard lock(mutex_);
    if (auto sent = enqueue(message); !sent) return sent;
  }
  // Woken only once the message is queued. The loop empties the pipe before it next takes
  // outgoing_, so a wake-up it has consumed cannot leave the message behind.
  wake();
  return {};
}

tl::expected<JsonRpcClient::Json, std::string> JsonRpcClient::request(std::string_view method,
                                                                      Json params,
                                                                      Clock::time_point deadline,
                                                                      std::stop_token stop) {
  // Shared between this call and pending_, so the answer outlives the removal of the map entry.
  auto pending = std::make_shared<Pending>();
  int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    if (auto sent = enqueue(message); !sent) return tl::make_unexpected(sent.error());
    // Registered under the same lock as the send, so the answer cannot be looked up before its
    // entry exists. A refused send returns earlier and leaves no entry.
    pending_.emplace(id, pending);
  }
  wake();

  std::unique_lock lock(mutex_);
  const auto answered = [&] { return pending->answer.has_value(); };
  if (deadline == Clock::time_point::max()) {
    answered_.wait(lock, stop, answered);
  } else {
    answered_.wait_until(lock, stop, deadline, answered);
  }
  pending_.erase(id);
  // Tested again whatever ended the wait: an answer stored just as the deadline passed or stop was
  // requested still counts.
  if (pending->answer) return std::move(*pending->answer);
  // The server need not finish work nobody waits for any more (a slow file's symbols); an
  // unanswered shutdown is followed by exit instead.
  if (!ended_ && method != "shutdown") {
    // Best effort: the entry is already erased, so whatever the server replies to this id is
    // dropped in dispatch().
    [[maybe_unused]] auto cancelled =
        enqueue({{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", id}}}});
    lock.unlock();
    wake();
  }
  return tl::make_unexpected(std::string(
      stop.stop_requested() ? std::string_view("request cancelled") : kRequestTimedOut));
}

tl::expected<void, std::string> JsonRpcClient::dispatch(const std::string& body) {
  auto parsed = quorl::json::parse(body);
  if (!parsed) return tl::make_unexpected(parsed.error().to_string());
  Json message = std::move(*parsed);
  if (!message.is_object()) return tl::make_unexpected(std::string("invalid JSON-RPC message"));
  // A method makes the message a request (with an id) or a notification (without one); no method
  // makes it an answer. The two sides number their requests separately, so a server request with
  // id 4 has nothing to do with our own request 4.
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method != message.end()) {
    if (!method->is_string()) return tl::make_unexpected(std::string("invalid JSON-RPC method"));
    const std::string name = method->get<std::string>();
    if (id != message.end()) {
      const auto params = message.find("params");
      std::optional<Json> result;
      if (options_.on_request) {
        // Runs without mutex_, so the handler may call notify(). It must not wait in request():
        // the answer could only be read by this same thread.
        result = options_.on_request(name, params == message.end() ? Json() : *params);
      }
      // The id goes back exactly as it came, since it need not be an integer.
      Json answer = {{"jsonrpc", "2.0"}, {"id", *id}};
      if (result) {
        answer["result"] = std::move(*result);
      } else {
        answer["error"] = {{"code", -32601}, {"message", "No such method " + name}};
      }
      std::lock_guard lock(mutex_);
      // No wake() is needed: this is the loop thread, and the next round takes outgoing_ before it
      // polls.
      return enqueue(answer);
    }
    if (!options_.on_notification) return {};
    const auto params = message.find("params");
    return options_.on_notification(name, params == message.end() ? Json() : *params);
  }
  if (id == message.end() || !id->is_number_integer()) {
    // Not an answer to anything we sent: ignored.
    return {};
  }
  answers_received_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id->get<int64_t>());
    if (it == pending_.end()) return {};  // its wait ended already
    if (auto error = message.find("error"); error != message.end()) {
      it->second->answer = tl::make_unexpected(error_answer_text(*error));
    } else {
      const auto result = message.find("result");
      // An answer with neither error nor result counts as success with a null value.
      it->second->answer = result == message.end() ? Json() : *result;
    }
  }
  answered_.notify_all();
  return {};
}

// The reader loop's state, between its steps.
struct JsonRpcClient::Loop {
  FrameDecoder decoder;
  std::string out;  // framed bytes taken from outgoing_, not written yet
  std::optional<std::string> error;
  bool stderr_open = false;
  bool exited = false;
  // Shared by all reads of the loop; its bytes must be consumed or copied before the next read.
  char buffer[65536];
  std::vector<pollfd> fds;
  std::vector<int> watched;  // the watched exits' descriptors, as polled
  // Where in `fds` each kind of descriptor stands this round; 0: not polled.
  std::size_t write_slot = 0;
  std::size_t stderr_slot = 0;
  std::size_t exit_slot = 0;
  std::size_t watched_slot = 0;
};

bool JsonRpcClient::take(Loop& loop, std::string_view bytes) {
  loop.decoder.feed(bytes);
  // One read may hold several messages or only part of one, so bodies are taken until the decoder
  // needs more bytes. Any error ends the loop, and messages behind it in the buffer are not
  // handled.
  for (;;) {
    auto body = loop.decoder.next();
    if (!body) {
      loop.error = body.error();
      return false;
    }
    if (!*body) return true;
    if (auto handled = dispatch(**body); !handled) {
      loop.error = handled.error();
      return false;
    }
  }
}

bool JsonRpcClient::take_outgoing(Loop& loop) {
  bool aborting = false;
  loop.watched.clear();
  {
    std::lock_guard lock(mutex_);
    // Appended, not assigned: out may still hold the rest of a partial write, which has to go
    // first.
    loop.out += outgoing_;
    outgoing_.clear();
    aborting = abort_requested_;
    // Copied so that the poll set can be built and polled without the lock.
    for (const auto& [fd, text] : watched_exits_) loop.watched.push_back(fd);
  }
  if (aborting && !loop.out.empty()) {
    // One last try so that a final notification such as "exit" still reaches the server.
    [[maybe_unused]] auto n = ::write(options_.write_fd, loop.out.data(), loop.out.size());
  }
  return !aborting;
}

void JsonRpcClient::read_after_exit(Loop& loop) {
  // What the server wrote before it went is in the pipes already; nothing more will come.
  while (loop.stderr_open) {
    const ssize_t n = ::read(options_.stderr_fd, loop.buffer, sizeof loop.buffer);
    // A signal only interrupts the read, so it is repeated. End of file, or an empty pipe that
    // another process still holds open, ends the reading.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    keep_stderr(std::string_view(loop.buffer, static_cast<size_t>(n)));
  }
  for (;;) {
    const ssize_t n = ::read(options_.read_fd, loop.buffer, sizeof loop.buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !take(loop, std::string_view(loop.buffer, static_cast<size_t>(n)))) break;
  }
}

void JsonRpcClient::build_poll_set(Loop& loop) const {
  auto& fds = loop.fds;
  fds.clear();
  // The first two places are fixed: run() reads the wake-up pipe's result at 0 and read_output()
  // the server's output at 1. That is why a slot of 0 can mean "not polled".
  fds.push_back({wake_read_, POLLIN, 0});
  fds.push_back({options_.read_fd, POLLIN, 0});
  // The write end is polled only while bytes wait; an idle pipe is writable and would make every
  // poll return at once. With bytes waiting, no stderr and an exit_fd, the slots are write 2,
  // stderr 0, exit 3 and watched 4.
  loop.write_slot = loop.out.empty() ? 0 : fds.size();
  if (!loop.out.empty()) fds.push_back({options_.write_fd, POLLOUT, 0});
  loop.stderr_slot = loop.stderr_open ? fds.size() : 0;
  if (loop.stderr_open) fds.push_back({options_.stderr_fd, POLLIN, 0});
  loop.exit_slot = options_.exit_fd >= 0 ? fds.size() : 0;
  if (loop.exit_slot != 0) fds.push_back({options_.exit_fd, POLLIN, 0});
  loop.watched_slot = fds.size();
  // These must stay last, because run() takes everything from watched_slot to the end as a watched
  // exit.
  for (const int fd : loop.watched) fds.push_back({fd, POLLIN, 0});
}

bool JsonRpcClient::write_pending(Loop& loop) {
  // Any event counts, not just POLLOUT, so that a closed pipe is found by the write failing.
  if (loop.write_slot == 0 || loop.fds[loop.write_slot].revents == 0) return true;
  const ssize_t n = ::write(options_.write_fd, loop.out.data(), loop.out.size());
  if (n > 0) {
    // A pipe may accept only part; the rest stays in out and is polled for again next round.
    loop.out.erase(0, static_cast<size_t>(n));
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    loop.error = fmt::format("write to server failed: {}", errno_text(errno));
    return false;
  }
  return true;
}

JsonRpcClient::Read JsonRpcClient::read_output(Loop& loop) {
  if (loop.fds[1].revents == 0) return Read::kGoOn;
  const ssize_t n = ::read(options_.read_fd, loop.buffer, sizeof loop.buffer);
  if (n == 0) {
    // A close between messages is a clean end; held bytes mean a message was cut off.
    if (loop.decoder.has_partial()) loop.error = "server output ended inside a message";
    return Read::kEnd;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return Read::kAgain;
    loop.error = fmt::format("read from server failed: {}", errno_text(errno));
    return Read::kEnd;
  }
  return take(loop, std::string_view(loop.buffer, static_cast<size_t>(n))) ? Read::kGoOn
                                                                           : Read::kEnd;
}

void JsonRpcClient::run() {
  // All writes to the server happen here; a server that went away gives EPIPE, not a signal.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Blocked for this thread only, so the rest of the process keeps its own handling of the signal.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  Loop loop;
  loop.stderr_open = options_.stderr_fd >= 0;
  for (;;) {
    if (!take_outgoing(loop)) break;
    if (loop.exited) {
      read_after_exit(loop);
      break;
    }
    build_poll_set(loop);
    auto& fds = loop.fds;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      loop.error = fmt::format("poll failed: {}", errno_text(errno));
      break;
    }
    // Checked before any reading or writing, so that this error is reported rather than a
    // follow-on failure of the server's pipes.
    for (size_t i = loop.watched_slot; i < fds.size() && !loop.error; ++i) {
      // Watched when the poll began; unwatched since, its end is no longer news.
      if (fds[i].revents != 0) loop.error = exit_error(fds[i].fd);
    }
    if (loop.error) break;
    if (fds[0].revents != 0) {
      while (::read(wake_read_, loop.buffer, sizeof loop.buffer) > 0) {
      }
    }
    if (loop.stderr_slot != 0 && fds[loop.stderr_slot].revents != 0) {
      const ssize_t n = ::read(options_.stderr_fd, loop.buffer, sizeof loop.buffer);
      // A closed stderr leaves the poll set but does not end the loop; if it stayed, its hang-up
      // would wake every poll.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) loop.stderr_open = false;
      if (n > 0) keep_stderr(std::string_view(loop.buffer, static_cast<size_t>(n)));
    }
    if (!write_pending(loop)) break;
    const Read read = read_output(loop);
    if (read == Read::kEnd) break;
    if (read == Read::kAgain) continue;
    // Noted after this round's read. The next round takes queued messages once more, drains both
    // pipes in read_after_exit() and ends.
    if (loop.exit_slot != 0 && fds[loop.exit_slot].revents != 0) loop.exited = true;
  }
  finish(std::move(loop.error));
}

std::optional<std::string> JsonRpcClient::exit_error(int fd) const {
  std::lock_guard lock(mutex_);
  for (const auto& [watched, text] : watched_exits_) {
    // If a descriptor was added twice, the text given first is used.
    if (watched == fd) return text;
  }
  return std::nullopt;
}

void JsonRpcClient::watch_exit(int fd, std::string error) {
  {
    std::lock_guard lock(mutex_);
    watched_exits_.emplace_back(fd, std::move(error));
  }
  wake();
}

void JsonRpcClient::unwatch_exits() {
  {
    std::lock_guard lock(mutex_);
    watched_exits_.clear();
  }
  // Makes the loop start a new round, whose poll set no longer has these descriptors.
  wake();
}

void JsonRpcClient::finish(std::optional<std::string> error) {
  // Sends fail before anyone is told of the end: a caller that on_end wakes must not get a
  // message through to a server that is gone, and then wait for its answer.
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      ended_ = true;
      // After abort() its text stays, so later sends report "service stopped" whatever error the
      // loop met.
      end_text_ = error ? *error : std::string(kStoppedText);
    }
  }
  // Reported before the waiters fail, so that whoever sees a failed request also sees why.
  if (options_.on_end) options_.on_end(error);
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, pending] : pending_) {
      if (!pending->answer) pending->answer = tl::make_unexpected(end_text_);
    }
  }
  answered_.notify_all();
}

}  // namespace korvane::lsp
