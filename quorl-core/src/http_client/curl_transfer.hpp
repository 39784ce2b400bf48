// One libcurl transfer, driven on the calling thread. Internal to the transport: the clients in
// this folder build on it, nothing else includes it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "http_client/curl_init.hpp"
#include "http_client/header_map.hpp"
#include "http_client/request.hpp"

namespace quorl::http_client::detail {

// A connection cache, DNS cache and TLS session cache for consecutive transfers of one client,
// with the multi and easy handles they run on. libcurl does not allow one share or handle to
// serve transfers on several threads at once, so a share belongs to one transfer at a time: a
// transfer takes an idle one (or a new one) from its client's pool and gives it back when it
// ends. Transfers running together on different threads thus never share, and sequential ones
// reuse each other's connections and handles (making a multi handle opens its wake-up pipe).
struct CurlShare {
  CURLSH* handle = nullptr;
  CURLM* multi = nullptr;
  // Attached to `handle` for good; between transfers it is out of `multi` with its options reset.
  CURL* easy = nullptr;
  // The TCP sockets of the connections this share's cache holds, opened and closed through it.
  std::vector<curl_socket_t> tcp_sockets;

  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
};

class SharePool {
 public:
  // libcurl is initialised by the first transfer rather than here.
  SharePool() = default;
  // The outcome of libcurl's set-up to use instead of the process's: when it is an error, every
  // transfer fails with that text.
  explicit SharePool(CurlReady ready);
  const CurlReady& ready() const { return given_ ? *given_ : curl_ready(); }
  // Null when libcurl could not be initialised.
  std::unique_ptr<CurlShare> take();
  void give_back(std::unique_ptr<CurlShare> share);
  // How many shares were ever made: one per transfer that ran while all earlier ones still ran.
  std::size_t created() const;

 private:
  std::optional<CurlReady> given_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CurlShare>> idle_;
  std::size_t created_ = 0;
};

struct TransferOptions {
  // Redirects followed at most; none: a redirect is the response itself.
  std::optional<long> max_redirects;
  // One deadline for the whole exchange; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Empty: no User-Agent header unless the request carries one.
  std::string user_agent;
  // The transfer fails when no byte arrives for this long while it is driven, counted from the
  // moment it is connected; none: no limit.
  std::optional<std::chrono::milliseconds> idle_limit;
  // How long connecting may take: name resolution, TCP, a proxy tunnel and the TLS handshake.
  // None: libcurl's own 300 seconds.
  std::optional<std::chrono::milliseconds> connect_limit;
  // Bodies sent with a content encoding libcurl knows (gzip, deflate, br, zstd) arrive decoded.
  // No Accept-Encoding is sent for it unless the request carries one.
  bool decode_content = false;
  // The transfer ends as soon as more body bytes (decoded ones, when decoding) than this have
  // arrived, with `body_limit_passed()`; none: no limit.
  std::optional<std::uint64_t> body_limit;
};

// One transfer on its share's multi handle, driven only from inside `pump`. Only http and https are
// spoken, for the first request and for every redirect.
class Transfer {
 public:
  // The request's body stays with the transfer, which libcurl reads in place.
  Transfer(std::shared_ptr<SharePool> pool, Request request, const TransferOptions& options = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Drives the transfer until `ready()` holds, the transfer has finished or `deadline` has
  // passed (then neither holds). False when `stop` was requested first.
  template <class Ready>
  bool pump(const std::stop_token& stop, Ready ready,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    last_byte_ = std::chrono::steady_clock::now();
    while (!ready() && !done_) {
      if (stop.stop_requested()) return false;
      perform();
      if (ready() || done_) break;
      int wait_ms = 1000;
      const auto now = std::chrono::steady_clock::now();
      if (deadline) {
        if (now >= *deadline) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), wait_ms));
      }
      // Until connected the connect limit governs: a TLS handshake that never ends is not idle.
      if (idle_limit_ && connected_) {
        const auto idle = now - last_byte_;
        if (idle >= *idle_limit_) {
          fail_idle();
          break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*idle_limit_ - idle);
        wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), wait_ms));
      }
      std::stop_callback wake(stop, [this] { ::curl_multi_wakeup(multi_); });
      ask_for_quick_acks();
      ::curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    return true;
  }

  // The head of the final response has arrived (a redirect being followed does not count).
  bool head_done() const { return head_done_; }
  bool done() const { return done_; }
  bool failed() const { return done_ && result_ != CURLE_OK; }
  CURLcode result() const { return result_; }
  bool has_chunk() const { return !chunks_.empty(); }
  // The body passed `body_limit`: the chunk that passed it was kept, and the transfer failed.
  bool body_limit_passed() const { return body_limit_passed_; }
  std::string take_chunk();

  std::string error_text() const;
  // A connection was made (or reused), its TLS handshake included, and the request went out.
  bool connected() const { return connected_; }
  // The transfer failed after its TCP connection was up but before its TLS handshake finished:
  // refused, broken or timed out. Judged by the phase, never by libcurl's words.
  bool handshake_failed() const { return handshake_failed_; }
  std::uint16_t status() const { return status_; }
  std::string version() const { return version_; }
  HeaderMap take_headers() { return std::move(response_headers_); }
  // The URL of the last request made (after redirects).
  std::string effective_url() const;

 private:
  void perform();
  void collect_done();
  void fail_idle();
  // Linux drops a socket's quick-ACK mode on its own, and a delayed ACK of the head of an answer
  // stalls a server that sends the body as a second small segment with Nagle on; so the mode is
  // set again before every wait.
  void ask_for_quick_acks() const;
  static curl_socket_t open_socket(void* share_ptr, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* share_ptr, curl_socket_t socket);
  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr);
  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr);
  static int on_connected(void* self_ptr, char* conn_primary_ip, char* conn_local_ip,
                          int conn_primary_port, int conn_local_port);

  std::shared_ptr<SharePool> pool_;
  // Null when libcurl could not be initialised: the transfer is then done and failed from the
  // start.
  std::unique_ptr<CurlShare> share_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  bool follows_redirects_ = false;

  std::uint16_t status_ = 0;
  bool location_seen_ = false;
  std::string version_;
  Body body_;  // what libcurl posts, read in place
  HeaderMap response_headers_;
  bool head_done_ = false;
  std::deque<std::string> chunks_;
  std::uint64_t body_bytes_ = 0;
  std::optional<std::uint64_t> body_limit_;
  bool body_limit_passed_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string multi_error_;
  std::optional<std::chrono::milliseconds> idle_limit_;
  std::chrono::steady_clock::time_point last_byte_;
  bool https_ = false;
  bool connected_ = false;
  bool handshake_failed_ = false;
};

}  // namespace quorl::http_client::detail
