#pragma once
// Our JSON-RPC client for one language server, spoken over the server's standard input and output.
//
// One main-loop thread per client reads and frames what the server sends, writes what callers
// queue, and drains the server's standard error so that it can never stall on a full pipe.
// Callers on any thread send requests (and wait for their answers) and notifications; sending
// only queues the message for the loop, so a server that stops reading never blocks a caller.
// Requests from the server are answered by the request handler, or with the "method not found"
// error; notifications go to the handler, which runs on the loop thread and may end the loop by
// returning an error.
//
// The client does not own the descriptors: whoever owns them must keep them open until the
// client has been destroyed (destruction aborts the loop and joins its thread).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace korvane::lsp {

// The error text of a request whose deadline passed before its answer came.
inline constexpr std::string_view kRequestTimedOut = "request timed out";

class JsonRpcClient {
 public:
  using Json = nlohmann::ordered_json;
  using Clock = std::chrono::steady_clock;

  // Called on the loop thread for each notification from the server; an error ends the loop.
  using NotificationHandler =
      std::function<tl::expected<void, std::string>(const std::string& method, const Json& params)>;
  // Called once on the loop thread when the loop ends: the error text, or none for a clean end
  // (the server closed its output between messages, or the loop was aborted).
  using EndHandler = std::function<void(const std::optional<std::string>& error)>;
  // Called on the loop thread for each request from the server: the result to answer with, or
  // none for the "method not found" error.
  using RequestHandler =
      std::function<std::optional<Json>(const std::string& method, const Json& params)>;

  struct Options {
    int read_fd = -1;    // the server's standard output
    int write_fd = -1;   // the server's standard input
    int stderr_fd = -1;  // the server's standard error, drained (its tail kept); -1 for none
    // Becomes readable when the server's process has exited (a pidfd); -1 for none. The loop then
    // reads what the server wrote before it went and ends without error, also when another
    // process still holds the server's output open.
    int exit_fd = -1;
    NotificationHandler on_notification;
    RequestHandler on_request;
    EndHandler on_end;
  };

  // Starts the loop thread. Fails only when the wake-up pipe or the thread cannot be made.
  static tl::expected<std::unique_ptr<JsonRpcClient>, std::string> start(Options options);
  ~JsonRpcClient();
  JsonRpcClient(const JsonRpcClient&) = delete;
  JsonRpcClient& operator=(const JsonRpcClient&) = delete;

  // Null params are left out of the message, as the protocol wants for "shutdown" and "exit".
  // Sends a request and waits for its answer until the deadline or until stop is requested.
  // An error answer gives "{message} (code {code})"; an answer after the wait ended is dropped.
  tl::expected<Json, std::string> request(std::string_view method, Json params,
                                          Clock::time_point deadline = Clock::time_point::max(),
                                          std::stop_token stop = {});

  // Queues a notification; fails only when the loop has ended.
  tl::expected<void, std::string> notify(std::string_view method, Json params);

  // Ends the loop without waiting for it; later sends fail. Idempotent.
  void abort();

  // Ends the loop with the error text once fd becomes readable: a pidfd of a process the server
  // cannot serve without, whose end the server may never report. The descriptor must stay open
  // until unwatch_exits() or the client's destruction.
  void watch_exit(int fd, std::string error);
  // Stops watching those descriptors, as before an orderly stop in which the server ends such
  // processes itself.
  void unwatch_exits();

  bool running() const;

  // The last bytes (at most kStderrTail) the server wrote to its standard error so far: what a
  // server that exits at start says of why.
  std::string stderr_tail() const;
  static constexpr std::size_t kStderrTail = 4096;

 private:
  struct Pending {
    std::optional<tl::expected<Json, std::string>> answer;
  };

  struct Loop;
  enum class Read { kGoOn, kAgain, kEnd };

 public:
  // How many answers to our requests have arrived, those no call waited for any more (a late
  // answer to a request that timed out) included.
  uint64_t answers_received() const { return answers_received_.load(); }

 private:
  JsonRpcClient(Options options, int wake_read, int wake_write);
  // The reader loop and its steps; all on the client's own thread.
  void run();
  // Frames what arrived and hands each message on; false when the loop must end.
  bool take(Loop& loop, std::string_view bytes);
  // What callers queued and whether to go on (false once an abort is asked for).
  bool take_outgoing(Loop& loop);
  void read_after_exit(Loop& loop);
  void build_poll_set(Loop& loop) const;
  bool write_pending(Loop& loop);
  Read read_output(Loop& loop);
  tl::expected<void, std::string> enqueue(const Json& message);
  tl::expected<void, std::string> dispatch(const std::string& body);
  void finish(std::optional<std::string> error);
  // The error the loop ends with once fd has become readable; none when it is no longer watched.
  std::optional<std::string> exit_error(int fd) const;
  void wake();
  void keep_stderr(std::string_view bytes);

  Options options_;
  int wake_read_;
  int wake_write_;

  mutable std::mutex mutex_;
  std::condition_variable_any answered_;
  std::string outgoing_;  // framed bytes waiting for the loop to write them
  bool ended_ = false;
  bool abort_requested_ = false;
  std::string end_text_;  // why sends fail after the end
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::vector<std::pair<int, std::string>> watched_exits_;  // fd, the loop's error
  std::string stderr_tail_;
  std::atomic<uint64_t> answers_received_{0};

  std::thread thread_;
};

}  // namespace korvane::lsp
