#include "http_client/curl_http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <deque>
#include <mutex>

namespace quorl::http_client {
namespace detail {

// A connection cache, DNS cache and TLS session cache shared by the transfers of one client.
struct CurlShare {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CurlShare() {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~CurlShare() { curl_share_cleanup(handle); }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kAborted = "operation aborted";

// One transfer on its own multi handle, driven only from inside `pump`.
class Transfer {
 public:
  Transfer(std::shared_ptr<detail::CurlShare> share, const Request& request)
      : share_(std::move(share)), multi_(curl_multi_init()), easy_(curl_easy_init()) {
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_SHARE, share_->handle);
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
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Drives the transfer until `ready()` holds or the transfer has finished. False when `stop`
  // was requested first.
  template <class Ready>
  bool pump(const std::stop_token& stop, Ready ready) {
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
      std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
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

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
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
    if (size * count > 0) self->chunks_.emplace_back(data, size * count);
    return size * count;
  }

  std::shared_ptr<detail::CurlShare> share_;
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

CurlHttpClient::CurlHttpClient() : share_(std::make_shared<detail::CurlShare>()) {}

tl::expected<StreamingResponse, Error> CurlHttpClient::send_streaming(Request request,
                                                                      std::stop_token stop) const {
  auto transfer = std::make_unique<Transfer>(share_, request);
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
