#include "http_client/curl_transfer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include "text/ascii.hpp"

// The idle limit starts at the prerequest callback.
#if LIBCURL_VERSION_NUM < 0x075000
#error "libcurl 7.80.0 or later is needed (CURLOPT_PREREQFUNCTION)"
#endif

namespace quorl::http_client::detail {

namespace {

// The process's open file descriptors, in order.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

CurlShare::CurlShare() {
  handle = ::curl_share_init();
  ::curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  ::curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  ::curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  const std::vector<int> before = open_descriptors();
  multi = ::curl_multi_init();
  // libcurl opens the multi handle's wake-up pipe without close-on-exec, and the handle now lives
  // between transfers, while commands are spawned.
  for (int fd : open_descriptors()) {
    if (!std::binary_search(before.begin(), before.end(), fd)) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  easy = ::curl_easy_init();
  // curl_easy_reset keeps the share, so it is set once.
  ::curl_easy_setopt(easy, CURLOPT_SHARE, handle);
}

CurlShare::~CurlShare() {
  ::curl_easy_cleanup(easy);
  ::curl_multi_cleanup(multi);
  ::curl_share_cleanup(handle);
}

SharePool::SharePool(CurlReady ready) : given_(std::move(ready)) {}

std::unique_ptr<CurlShare> SharePool::take() {
  if (!ready()) return nullptr;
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

void SharePool::give_back(std::unique_ptr<CurlShare> share) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(share));
}

std::size_t SharePool::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

Transfer::Transfer(std::shared_ptr<SharePool> pool, Request request, const TransferOptions& options)
    : pool_(std::move(pool)),
      body_(std::move(request.body)),
      body_limit_(options.body_limit),
      idle_limit_(options.idle_limit) {
  errbuf_[0] = '\0';
  const CurlReady& ready = pool_->ready();
  if (!ready) {
    done_ = true;
    result_ = CURLE_FAILED_INIT;
    multi_error_ = ready.error();
    return;
  }
  share_ = pool_->take();
  multi_ = share_->multi;
  easy_ = share_->easy;
  // A connection keeps the callbacks of the transfer that opened it and may be closed by a later
  // one, so they are tied to the share, which outlives every connection in its cache.
  ::curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
  ::curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, share_.get());
  ::curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::close_socket);
  ::curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, share_.get());
  // Behind a proxy, the tunnel's own "200 Connection established" is not the answer.
  ::curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  ::curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  ::curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // Without probes, a peer that vanished without closing would stall a stream for good.
  ::curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  ::curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 60L);
  ::curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 30L);
  // A redirect must never reach file:// or any other scheme.
  ::curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  ::curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (options.max_redirects) {
    follows_redirects_ = true;
    ::curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    ::curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, *options.max_redirects);
  }
  if (options.timeout) {
    ::curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  }
  if (options.connect_limit) {
    ::curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connect_limit->count()));
  }
  // curl_easy_reset in the destructor clears it, so `this` is never called after it is gone.
  ::curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  ::curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  https_ = quorl::text::ascii_lowercase(request.url).starts_with("https://");
  if (!options.user_agent.empty()) {
    ::curl_easy_setopt(easy_, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  ::curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  // libcurl decodes only what it was told it may ask for; "" is every encoding it was built with.
  if (options.decode_content) ::curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
  ::curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  ::curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  ::curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  ::curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

  if (request.method == "GET" && body_.empty()) {
    ::curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    ::curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    ::curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    ::curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    if (request.method != "POST") {
      ::curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  for (const auto& [name, value] : request.headers.entries()) {
    // "name;" is libcurl's spelling of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers_ = ::curl_slist_append(headers_, line.c_str());
  }
  // Headers libcurl would add on its own; the request says what it wants.
  headers_ = ::curl_slist_append(headers_, "Expect:");
  if (!request.headers.contains("accept")) headers_ = ::curl_slist_append(headers_, "Accept:");
  if (options.decode_content && !request.headers.contains("accept-encoding")) {
    headers_ = ::curl_slist_append(headers_, "Accept-Encoding:");
  }
  if (!request.headers.contains("content-type")) {
    headers_ = ::curl_slist_append(headers_, "Content-Type:");
  }
  ::curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  ::curl_multi_add_handle(multi_, easy_);
}

Transfer::~Transfer() {
  if (share_ == nullptr) return;
  // An unfinished transfer's connection is closed here; a finished one's stays in the cache.
  ::curl_multi_remove_handle(multi_, easy_);
  // The next transfer starts from libcurl's defaults, and nothing points into this one.
  ::curl_easy_reset(easy_);
  ::curl_slist_free_all(headers_);
  pool_->give_back(std::move(share_));
}

void Transfer::perform() {
  int running = 0;
  CURLMcode mc = ::curl_multi_perform(multi_, &running);
  collect_done();
  if (mc != CURLM_OK && !done_) {
    done_ = true;
    result_ = CURLE_FAILED_INIT;
    multi_error_ = ::curl_multi_strerror(mc);
  }
}

curl_socket_t Transfer::open_socket(void* share_ptr, curlsocktype purpose, curl_sockaddr* address) {
  // Close-on-exec: a command spawned between turns must not hold the connection open.
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  const bool tcp = (address->family == AF_INET || address->family == AF_INET6) &&
                   address->socktype == SOCK_STREAM;
  if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN && tcp) {
    static_cast<CurlShare*>(share_ptr)->tcp_sockets.push_back(fd);
  }
  return fd;
}

int Transfer::close_socket(void* share_ptr, curl_socket_t socket) {
  auto& sockets = static_cast<CurlShare*>(share_ptr)->tcp_sockets;
  std::erase(sockets, socket);
  return ::close(socket);
}

void Transfer::ask_for_quick_acks() const {
#ifdef TCP_QUICKACK
  const int on = 1;
  for (curl_socket_t fd : share_->tcp_sockets) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
#endif
}

void Transfer::fail_idle() {
  done_ = true;
  result_ = CURLE_OPERATION_TIMEDOUT;
  const auto ms = idle_limit_->count();
  const std::string amount =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
  multi_error_ =
      (head_done_ ? "no data received from the server for " : "no response from the server for ") +
      amount;
}

std::string Transfer::take_chunk() {
  std::string c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

std::string Transfer::error_text() const {
  if (!multi_error_.empty()) return multi_error_;
  if (errbuf_[0] != '\0') return errbuf_;
  return ::curl_easy_strerror(result_);
}

std::string Transfer::effective_url() const {
  char* url = nullptr;
  if (share_ == nullptr) return "";
  ::curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? url : "";
}

void Transfer::collect_done() {
  int left = 0;
  while (CURLMsg* msg = ::curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
      if (https_ && !connected_) {
        // A TLS error comes only once the peer took the connection. A time-out did too when the
        // connection has a peer port: libcurl records it once the TCP connection is up (a
        // refused or unanswered connect leaves none), while its connect time stays 0 on failure.
        long peer_port = 0;
        ::curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &peer_port);
        handshake_failed_ = result_ == CURLE_SSL_CONNECT_ERROR ||
                            (result_ == CURLE_OPERATION_TIMEDOUT && peer_port != 0);
      }
    }
  }
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  self->last_byte_ = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: the headers of an interim (1xx) response or a followed redirect are
    // forgotten.
    self->response_headers_ = HeaderMap();
    self->location_seen_ = false;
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
    const bool followed = self->follows_redirects_ && self->status_ >= 300 &&
                          self->status_ <= 399 && self->location_seen_;
    if (self->status_ >= 200 && !followed) self->head_done_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    if (quorl::text::equals_ignoring_ascii_case(line.substr(0, colon), "location"))
      self->location_seen_ = true;
    self->response_headers_.append(line.substr(0, colon), std::string(value));
  }
  return size * count;
}

int Transfer::on_connected(void* self_ptr, char*, char*, int, int) {
  auto* self = static_cast<Transfer*>(self_ptr);
  self->connected_ = true;
  self->last_byte_ = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  self->last_byte_ = std::chrono::steady_clock::now();
  const std::size_t n = size * count;
  if (n > 0) self->chunks_.emplace_back(data, n);
  self->body_bytes_ += n;
  // Stopping inside the callback bounds what one perform call can decode: a small compressed
  // body may inflate a thousandfold before the caller sees a chunk.
  if (self->body_limit_ && self->body_bytes_ > *self->body_limit_) {
    self->body_limit_passed_ = true;
    return 0;
  }
  return n;
}

}  // namespace quorl::http_client::detail
