// One libcurl transfer, driven on the calling thread. Internal to the transport: the clients in
// this folder build on it, nothing else includes it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "http_client/header_map.hpp"
#include "http_client/request.hpp"

namespace quorl::http_client::detail {

// A connection cache, DNS cache and TLS session cache shared by the transfers of one client.
struct CurlShare {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
};

struct TransferOptions {
  // Redirects followed at most; none: a redirect is the response itself.
  std::optional<long> max_redirects;
  // One deadline for the whole exchange; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Empty: no User-Agent header unless the request carries one.
  std::string user_agent;
};

// One transfer on its own multi handle, driven only from inside `pump`. Only http and https are
// spoken, for the first request and for every redirect.
class Transfer {
 public:
  Transfer(std::shared_ptr<CurlShare> share, const Request& request,
           const TransferOptions& options = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Drives the transfer until `ready()` holds or the transfer has finished. False when `stop`
  // was requested first.
  template <class Ready>
  bool pump(const std::stop_token& stop, Ready ready) {
    while (!ready() && !done_) {
      if (stop.stop_requested()) return false;
      perform();
      if (ready() || done_) break;
      std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return true;
  }

  // The head of the final response has arrived (a redirect being followed does not count).
  bool head_done() const { return head_done_; }
  bool done() const { return done_; }
  bool failed() const { return done_ && result_ != CURLE_OK; }
  CURLcode result() const { return result_; }
  bool has_chunk() const { return !chunks_.empty(); }
  std::string take_chunk();

  std::string error_text() const;
  std::uint16_t status() const { return status_; }
  std::string version() const { return version_; }
  HeaderMap take_headers() { return std::move(response_headers_); }
  // The URL of the last request made (after redirects).
  std::string effective_url() const;

 private:
  void perform();
  void collect_done();
  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr);
  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr);

  std::shared_ptr<CurlShare> share_;
  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  bool follows_redirects_ = false;

  std::uint16_t status_ = 0;
  bool location_seen_ = false;
  std::string version_;
  HeaderMap response_headers_;
  bool head_done_ = false;
  std::deque<std::string> chunks_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string multi_error_;
};

}  // namespace quorl::http_client::detail
