/*
 * Runs a JsonRpcClient over real pipes while the test thread plays the language server by hand. A
 * PipePeer owns both pipes, and start_client ties the client to it and to a Recorded that collects
 * what the callbacks report. Requests that are to be answered run in std::async, because request
 * blocks its caller until the test thread has read the message, taken its id and written an answer
 * with that id. Each test declares peer and record before the client, so they are destroyed after
 * it.
 */
#include "modules/lsp/json_rpc_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "modules/lsp/json_rpc_frame.hpp"

namespace korvane::lsp {
namespace {

using Json = JsonRpcClient::Json;
using namespace std::chrono_literals;

// The server's side of a pair of real pipes: reads what the client writes, writes raw bytes back.
class PipePeer {
 public:
  PipePeer() {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Pipe a carries server output to the client and pipe b client output to the server; index 0
    // is the read end and index 1 the write end.
    client_read_ = a[0], peer_write_ = a[1], peer_read_ = b[0], client_write_ = b[1];
  }
  // The two ends lent to the client are closed here as well, so the client has to be gone before
  // its peer is destroyed.
  ~PipePeer() {
    for (int fd : {client_read_, peer_write_, peer_read_, client_write_}) {
      // close_output leaves -1 behind. Closing the old number again could hit an unrelated
      // descriptor that has been given the same number since.
      if (fd >= 0) ::close(fd);
    }
  }
  int client_read() const { return client_read_; }
  int client_write() const { return client_write_; }

  // Adds no frame, so tests can send several messages in one write or a broken one. An empty
  // string passes too, as write then returns 0. The fatal assertion needs a void function and
  // leaves only this function, not the calling test.
  void send_raw(std::string_view bytes) {
    ASSERT_EQ(::write(peer_write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void send(const Json& message) { send_raw(frame_message(message.dump())); }
  void close_output() {
    ::close(peer_write_);
    peer_write_ = -1;
  }

  // The next message the client wrote.
  Json receive() {
    // The decoder is asked before the pipe is read, because one read may have brought several
    // messages and a further read could block for good. An error in the outer value is a broken
    // frame; an empty inner value means more bytes are needed. A message longer than the buffer
    // takes several rounds.
    for (;;) {
      auto body = decoder_.next();
      if (!body) throw std::runtime_error(body.error());
      if (*body) return Json::parse(**body);
      char buffer[4096];
      const ssize_t n = ::read(peer_read_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("client closed its output");
      decoder_.feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }

 private:
  int client_read_, peer_write_, peer_read_, client_write_;
  // Lives as long as the peer, so bytes of the next message that arrived with the current one are
  // kept for the next receive.
  FrameDecoder decoder_;
};

// Filled by the client's callbacks and read by the test thread. The callbacks hold a reference to
// it, so it must outlive the client.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> notifications;
  // Can be set only once: a second on_end call would throw from set_value. Waiting on its future
  // is how a test learns that the loop has ended.
  std::promise<std::optional<std::string>> ended;
  // Set, on_end tries a send through it, as a caller it wakes would.
  std::atomic<JsonRpcClient*> client{nullptr};
  // Stays empty if no client was set. It is written before ended is set, so a test may read it
  // without the mutex once the future is ready.
  std::optional<bool> sent_when_told;
};

// Without a handler, notifications are recorded and accepted. Failures throw instead of using a
// fatal assertion, which cannot be used in a function that returns a value.
std::unique_ptr<JsonRpcClient> start_client(PipePeer& peer, Recorded& recorded,
                                            JsonRpcClient::NotificationHandler handler = nullptr) {
  JsonRpcClient::Options options;
  options.read_fd = peer.client_read();
  options.write_fd = peer.client_write();
  options.on_notification =
      handler ? std::move(handler)
              : [&recorded](const std::string& method,
                            const Json& params) -> tl::expected<void, std::string> {
    std::lock_guard lock(recorded.mutex);
    recorded.notifications.emplace_back(method, params);
    return {};
  };
  options.on_end = [&recorded](const std::optional<std::string>& error) {
    if (auto* client = recorded.client.load()) {
      // Comes before set_value, which wakes the test thread that goes on to read sent_when_told.
      recorded.sent_when_told = client->notify("late", Json::object()).has_value();
    }
    recorded.ended.set_value(error);
  };
  auto client = JsonRpcClient::start(std::move(options));
  if (!client) throw std::runtime_error(client.error());
  // The unique_ptr sits inside the expected value and cannot be copied, so it is moved out
  // explicitly.
  return std::move(*client);
}

TEST(JsonRpcClient, MatchesAnswersToRequestsInAnyOrder) {
  PipePeer peer;
  Recorded recorded;
  auto client = start_client(peer, recorded);

  auto first = std::async(std::launch::async, [&] { return client->request("first", {{"n", 1}}); });
  // The second request starts only after the first has been read, which settles that id 0 belongs
  // to "first".
  const Json a = peer.receive();
  auto second =
      std::async(std::launch::async, [&] { return client->request("second", Json::array()); });
  const Json b = peer.receive();
  // Comparing the whole text also fixes the order of the keys and the id that counting starts
  // from.
  EXPECT_EQ(a.dump(), R"({"jsonrpc":"2.0","id":0,"method":"first","params":{"n":1}})");
  EXPECT_EQ(b["method"], "second");

  // Both answers in one write, the later request answered first, plus an error answer.
  peer.send_raw(
      frame_message(Json{{"jsonrpc", "2.0"}, {"id", b["id"]}, {"result", "two"}}.dump()) +
      frame_message(Json{{"jsonrpc", "2.0"}, {"id", a["id"]}, {"result", {{"é", "ü"}}}}.dump()));
  auto second_answer = second.get();
  auto first_answer = first.get();
  ASSERT_TRUE(second_answer.has_value());
  EXPECT_EQ(*second_answer, "two");
  ASSERT_TRUE(first_answer.has_value());
  EXPECT_EQ((*first_answer)["é"], "ü");

  auto failing = std::async(std::launch::async, [&] { return client->request("bad", nullptr); });
  const Json c = peer.receive();
  peer.send({{"jsonrpc", "2.0"},
             {"id", c["id"]},
             {"error", {{"code", -32602}, {"message", "Invalid params"}}}});
  auto failed = failing.get();
  ASSERT_FALSE(failed.has_value());
  // The error text is the server's message followed by its code in brackets.
  EXPECT_EQ(failed.error(), "Invalid params (-32602)");
}

TEST(JsonRpcClient, AnswersServerRequestsWithMethodNotFoundAndGoesOn) {
  PipePeer peer;
  Recorded recorded;
  auto client = start_client(peer, recorded);
  // An id together with a method makes this a request by the server. Its id is a string and must
  // come back unchanged, unlike the numbers the client uses itself.
  peer.send({{"jsonrpc", "2.0"},
             {"id", "cfg-1"},
             {"method", "workspace/configuration"},
             {"params", {{"items", Json::array()}}}});
  EXPECT_EQ(
      peer.receive().dump(),
      R"({"jsonrpc":"2.0","id":"cfg-1","error":{"code":-32601,"message":"No such method workspace/configuration"}})");

  peer.send({{"jsonrpc", "2.0"}, {"method", "window/logMessage"}, {"params", {{"message", "hi"}}}});
  // The ping serves as a barrier: its answer is written after the notification, so once it has
  // arrived the notification has been handled and can be checked.
  auto answer = std::async(std::launch::async, [&] { return client->request("ping", {}); });
  const Json ping = peer.receive();
  // A null result is still a successful answer.
  peer.send({{"jsonrpc", "2.0"}, {"id", ping["id"]}, {"result", nullptr}});
  ASSERT_TRUE(answer.get().has_value());
  EXPECT_TRUE(client->running());
  std::lock_guard lock(recorded.mutex);
  ASSERT_EQ(recorded.notifications.size(), 1u);
  EXPECT_EQ(recorded.notifications[0].first, "window/logMessage");
  EXPECT_EQ(recorded.notifications[0].second["message"], "hi");
}

TEST(JsonRpcClient, TimedOutAndCancelledRequestsDropTheirLateAnswers) {
  PipePeer peer;
  Recorded recorded;
  auto client = start_client(peer, recorded);
  // Nobody answers, so this call can run on the test thread: it returns after 20 ms, and the pipe
  // keeps the request and its cancellation until they are read below.
  auto timed_out = client->request("slow", {}, JsonRpcClient::Clock::now() + 20ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "request timed out");
  const Json slow = peer.receive();
  // The server is told that nobody waits for the answer any more.
  const Json cancel_slow = peer.receive();
  EXPECT_EQ(cancel_slow["method"], "$/cancelRequest");
  EXPECT_EQ(cancel_slow["params"]["id"], slow["id"]);

  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] {
    return client->request("slower", {}, JsonRpcClient::Clock::time_point::max(), stop.get_token());
  });
  // Reading the request first makes sure that the stop meets one already written. With no deadline
  // set, only the stop can end the wait.
  const Json slower = peer.receive();
  stop.request_stop();
  auto cancelled_answer = cancelled.get();
  ASSERT_FALSE(cancelled_answer.has_value());
  EXPECT_EQ(cancelled_answer.error(), "request cancelled");
  const Json cancel_slower = peer.receive();
  EXPECT_EQ(cancel_slower["method"], "$/cancelRequest");
  EXPECT_EQ(cancel_slower["params"]["id"], slower["id"]);

  // The late answers are dropped; the next request gets its own answer.
  peer.send({{"jsonrpc", "2.0"}, {"id", slow["id"]}, {"result", "late"}});
  peer.send({{"jsonrpc", "2.0"}, {"id", slower["id"]}, {"result", "later"}});
  auto next = std::async(std::launch::async, [&] { return client->request("next", {}); });
  const Json n = peer.receive();
  peer.send({{"jsonrpc", "2.0"}, {"id", n["id"]}, {"result", "mine"}});
  auto answer = next.get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "mine");
}

TEST(JsonRpcClient, EndOfServerOutputFailsWaitersAndLaterSends) {
  struct Case {
    const char* name;
    std::string tail;  // written before the server's output closes
    // What on_end is told. It is empty for an orderly end, and the waiting request then fails with
    // "service stopped".
    std::optional<std::string> error;
  };
  // In the second case the header promises 10 bytes and only 4 follow, so the output ends with a
  // message still open.
  const Case cases[] = {
      {"clean end", "", std::nullopt},
      {"end inside a message", "Content-Length: 10\r\n\r\n{\"a\"",
       "server output ended inside a message"},
      {"bad header", "Content-Length: x\r\n\r\n", "invalid Content-Length: \"x\""},
  };
  for (const auto& c : cases) {
    PipePeer peer;
    Recorded recorded;
    auto client = start_client(peer, recorded);
    // Set before the output closes, so that on_end finds the client and tries its send.
    recorded.client = client.get();
    auto waiting = std::async(std::launch::async, [&] { return client->request("never", {}); });
    // The message itself is of no interest; reading it proves that the request is outstanding when
    // the output ends.
    peer.receive();
    peer.send_raw(c.tail);
    peer.close_output();
    EXPECT_EQ(recorded.ended.get_future().get(), c.error) << c.name;
    // False means that the send was tried and refused; an empty value would mean that it was never
    // tried.
    EXPECT_EQ(recorded.sent_when_told, false) << c.name;
    auto answer = waiting.get();
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.error.value_or("service stopped")) << c.name;
    EXPECT_FALSE(client->running());
    EXPECT_FALSE(client->notify("initialized", Json::object()).has_value()) << c.name;
  }
}

TEST(JsonRpcClient, HandlerErrorEndsTheLoop) {
  PipePeer peer;
  Recorded recorded;
  auto client =
      start_client(peer, recorded,
                   [](const std::string& method, const Json&) -> tl::expected<void, std::string> {
                     return tl::make_unexpected("cannot read " + method);
                   });
  peer.send({{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"}, {"params", 1}});
  // Waits for the loop to end, so the request below meets a stopped client and is refused with the
  // same cause that on_end was given.
  EXPECT_EQ(recorded.ended.get_future().get(), "cannot read textDocument/publishDiagnostics");
  auto after = client->request("x", {});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "cannot read textDocument/publishDiagnostics");
}

TEST(JsonRpcClient, AbortStillWritesWhatWasQueued) {
  PipePeer peer;
  Recorded recorded;
  auto client = start_client(peer, recorded);
  ASSERT_TRUE(client->notify("exit", nullptr).has_value());
  client->abort();
  EXPECT_FALSE(client->notify("late", nullptr).has_value());
  // The client is destroyed before anything is read. The pipe still holds what it wrote, because
  // the peer keeps the read end open.
  client.reset();
  EXPECT_EQ(peer.receive()["method"], "exit");
  // An abort is reported as an orderly end, without an error.
  EXPECT_EQ(recorded.ended.get_future().get(), std::nullopt);
}

TEST(JsonRpcClient, AWatchedExitEndsTheLoopUnlessUnwatchedFirst) {
  for (const bool unwatched : {false, true}) {
    PipePeer peer;
    Recorded recorded;
    auto client = start_client(peer, recorded);
    // A pipe stands in for a pidfd: readable once the process it names has exited.
    int exit_pipe[2];
    ASSERT_EQ(::pipe2(exit_pipe, O_CLOEXEC), 0);
    auto waiting = std::async(std::launch::async, [&] { return client->request("waiting", {}); });
    const Json asked = peer.receive();
    client->watch_exit(exit_pipe[0], "helper 42 has exited");
    // Has to come before the write below, or the loop could see the exit while it is still
    // watched.
    if (unwatched) client->unwatch_exits();
    ASSERT_EQ(::write(exit_pipe[1], "x", 1), 1);
    if (unwatched) {
      // Its end is no news: the loop goes on and answers still arrive.
      peer.send({{"jsonrpc", "2.0"}, {"id", asked["id"]}, {"result", "answered"}});
      const auto answer = waiting.get();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, "answered");
      EXPECT_TRUE(client->running());
    } else {
      EXPECT_EQ(recorded.ended.get_future().get(), "helper 42 has exited");
      const auto answer = waiting.get();
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), "helper 42 has exited");
      EXPECT_FALSE(client->running());
    }
    // The client goes first, since it may still be watching the descriptor that is closed next.
    client.reset();
    ::close(exit_pipe[0]);
    ::close(exit_pipe[1]);
  }
}

}  // namespace
}  // namespace korvane::lsp
