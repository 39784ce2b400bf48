#include "http_client/curl_http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace quorl::http_client {
namespace detail {

// A connection cache, DNS cache and TLS session cache for consecutive transfers of one client.
// libcurl does not allow one share to serve transfers on several threads at once, so a share
// belongs to one transfer at a time: a transfer takes an idle one (or a new one) and gives it
// back when it ends. Transfers running together on different threads thus never share, and
// sequential ones reuse each other's connections.
struct CurlShare {
  CURLSH* handle = nullptr;

  CurlShare() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~CurlShare() { curl_share_cleanup(handle); }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
};

class SharePool {
 public:
  SharePool() {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::unique_ptr<CurlShare> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto share = std::move(idle_.back());
        idle_.pop_back();
        return share;
      }
      ++created_;
    }
    return std::make_unique<CurlShare>();
  }

  std::size_t created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }

  void give_back(std::unique_ptr<CurlShare> share) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(share));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CurlShare>> idle_;
  std::size_t created_ = 0;
};

}  // namespace detail

namespace {

constexpr std::string_view kAborted = "operation aborted";

// One transfer on its own multi handle, driven only from inside `pump`.
class Transfer {
 public:
  Transfer(std::shared_ptr<detail::SharePool> pool, const Request& request,
           std::chrono::milliseconds idle_limit)
      : pool_(std::move(pool)),
        share_(pool_->take()),
        multi_(curl_multi_init()),
        easy_(curl_easy_init()),
        idle_limit_(idle_limit) {
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_SHARE, share_->handle);
    // Behind a proxy, the tunnel's own "200 Connection established" is not the answer.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Without probes, a peer that vanished without closing would stall a stream for good.
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    if (request.method == "GET" && request.body.empty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
      if (request.method != "POST") {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    }

    for (const auto& [name, value] : request.headers.entries()) {
      // "name;" is libcurl's spelling of a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // Headers libcurl would add on its own; the request says what it wants.
    headers_ = curl_slist_append(headers_, "Expect:");
    if (!request.headers.contains("accept")) headers_ = curl_slist_append(headers_, "Accept:");
    if (!request.headers.contains("content-type")) {
      headers_ = curl_slist_append(headers_, "Content-Type:");
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_multi_add_handle(multi_, easy_);
  }

  ~Transfer() {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
    pool_->give_back(std::move(share_));
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Drives the transfer until `ready()` holds or the transfer has finished. False when `stop`
  // was requested first.
  // Fails the transfer when no byte arrives for the idle limit while it is being driven.
  template <class Ready>
  bool pump(const std::stop_token& stop, Ready ready) {
    using Clock = std::chrono::steady_clock;
    last_byte_ = Clock::now();
    while (!ready() && !done_) {
      if (stop.stop_requested()) return false;
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      collect_done();
      if (mc != CURLM_OK && !done_) {
        done_ = true;
        result_ = CURLE_FAILED_INIT;
        multi_error_ = curl_multi_strerror(mc);
      }
      if (ready() || done_) break;
      const auto idle = Clock::now() - last_byte_;
      if (idle >= idle_limit_) {
        done_ = true;
        result_ = CURLE_OPERATION_TIMEDOUT;
        multi_error_ = idle_text();
        break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(idle_limit_ - idle);
      const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
      std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    return true;
  }

  bool head_done() const { return head_done_; }
  bool done() const { return done_; }
  bool failed() const { return done_ && result_ != CURLE_OK; }
  bool has_chunk() const { return !chunks_.empty(); }
  std::string take_chunk() {
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }

  std::string error_text() const {
    if (!multi_error_.empty()) return multi_error_;
    if (errbuf_[0] != '\0') return errbuf_;
    return curl_easy_strerror(result_);
  }

  std::uint16_t status() const { return status_; }
  std::string version() const { return version_; }
  HeaderMap take_headers() { return std::move(response_headers_); }

 private:
  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  std::string idle_text() const {
    const auto ms = idle_limit_.count();
    const std::string amount =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
    return (head_done_ ? "no data received from the server for "
                       : "no response from the server for ") +
           amount;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->last_byte_ = std::chrono::steady_clock::now();
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) response's headers are forgotten.
      self->response_headers_ = HeaderMap();
      auto sp = line.find(' ');
      self->version_ = std::string(line.substr(0, sp));
      self->status_ = 0;
      if (sp != std::string_view::npos) {
        for (char c : line.substr(sp + 1, 3)) {
          if (c < '0' || c > '9') break;
          self->status_ = static_cast<std::uint16_t>(self->status_ * 10 + (c - '0'));
        }
      }
    } else if (line.empty()) {
      if (self->status_ >= 200) self->head_done_ = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      self->response_headers_.append(line.substr(0, colon), std::string(value));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->last_byte_ = std::chrono::steady_clock::now();
    if (size * count > 0) self->chunks_.emplace_back(data, size * count);
    return size * count;
  }

  std::shared_ptr<detail::SharePool> pool_;
  std::unique_ptr<detail::CurlShare> share_;
  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];

  std::uint16_t status_ = 0;
  std::string version_;
  HeaderMap response_headers_;
  bool head_done_ = false;
  std::deque<std::string> chunks_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string multi_error_;
  std::chrono::milliseconds idle_limit_;
  std::chrono::steady_clock::time_point last_byte_;
};

class CurlByteStream final : public ByteStream {
 public:
  explicit CurlByteStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

  std::optional<tl::expected<std::string, Error>> next(std::stop_token stop) override {
    if (!transfer_) return std::nullopt;
    if (!transfer_->pump(stop, [&] { return transfer_->has_chunk(); })) {
      transfer_.reset();
      return tl::unexpected(Error(Error::Instance{std::string(kAborted)}));
    }
    if (transfer_->has_chunk()) return transfer_->take_chunk();
    std::optional<tl::expected<std::string, Error>> last;
    if (transfer_->failed()) last = tl::unexpected(Error(Error::Instance{transfer_->error_text()}));
    transfer_.reset();
    return last;
  }

 private:
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace

namespace {
std::atomic<std::int64_t> g_default_idle_ms{kDefaultIdleTimeout.count()};
}  // namespace

void set_default_idle_timeout(std::chrono::milliseconds limit) {
  g_default_idle_ms.store(limit.count());
}

std::chrono::milliseconds default_idle_timeout() {
  return std::chrono::milliseconds(g_default_idle_ms.load());
}

CurlHttpClient::CurlHttpClient() : CurlHttpClient(default_idle_timeout()) {}

CurlHttpClient::CurlHttpClient(std::chrono::milliseconds idle_timeout)
    : pool_(std::make_shared<detail::SharePool>()), idle_timeout_(idle_timeout) {}

std::size_t CurlHttpClient::connection_caches() const { return pool_->created(); }

tl::expected<StreamingResponse, Error> CurlHttpClient::send_streaming(Request request,
                                                                      std::stop_token stop) const {
  auto transfer = std::make_unique<Transfer>(pool_, request, idle_timeout_);
  if (!transfer->pump(stop, [&] { return transfer->head_done(); })) {
    return tl::unexpected(Error(Error::Instance{std::string(kAborted)}));
  }
  if (!transfer->head_done()) {
    if (transfer->failed()) return tl::unexpected(Error(Error::Instance{transfer->error_text()}));
    return tl::unexpected(
        Error(Error::Instance{"the connection closed before a response arrived"}));
  }
  std::uint16_t status = transfer->status();
  if (status < 200 || status > 299) {
    // The body becomes the error's message; a body that cannot be read gives an empty one.
    CurlByteStream body(std::move(transfer));
    std::string text;
    while (auto piece = body.next(stop)) {
      if (!*piece) {
        text.clear();
        break;
      }
      text += **piece;
    }
    return tl::unexpected(
        Error(Error::InvalidStatusCodeWithMessage{StatusCode{status}, std::move(text)}));
  }
  StreamingResponse response;
  response.status = status;
  response.version = transfer->version();
  response.headers = transfer->take_headers();
  response.body = std::make_unique<CurlByteStream>(std::move(transfer));
  return response;
}

}  // namespace quorl::http_client
