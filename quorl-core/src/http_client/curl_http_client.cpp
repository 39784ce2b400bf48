/*
 * Sends a request over one Transfer, driven on the calling thread. send_streaming pumps it until
 * the response head is in, then either builds an Error or hands the Transfer to a CurlByteStream,
 * which pumps on for the body. The Transfer has one owner at a time, so status, version and
 * headers are taken before it moves. The default limits are process-wide and are read when a
 * client is constructed.
 */
#include "http_client/curl_http_client.hpp"

#include <atomic>
#include <cstdint>

#include "http_client/curl_transfer.hpp"
#include "http_client/url.hpp"

namespace quorl::http_client {
namespace {

using detail::Transfer;

constexpr std::string_view kAborted = "operation aborted";

// A null transfer_ means the body has ended.
class CurlByteStream final : public ByteStream {
 public:
  explicit CurlByteStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

  std::optional<tl::expected<std::string, Error>> next(std::stop_token stop) override {
    return read(stop, std::nullopt);
  }

  std::optional<tl::expected<std::string, Error>> next_within(
      std::stop_token stop, std::chrono::nanoseconds wait) override {
    const auto now = std::chrono::steady_clock::now();
    // A wait past the clock's range is no limit.
    if (wait >= std::chrono::steady_clock::time_point::max() - now) return read(stop, std::nullopt);
    // Rounding up keeps a clock coarser than nanoseconds from shortening the wait.
    return read(stop, now + std::chrono::ceil<std::chrono::steady_clock::duration>(wait));
  }

 private:
  std::optional<tl::expected<std::string, Error>> read(
      const std::stop_token& stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // After the end, an error or a passed deadline, further calls land here, so an error is
    // reported once.
    if (!transfer_) return std::nullopt;
    if (!transfer_->pump(
            stop, [&] { return transfer_->has_chunk(); }, deadline)) {
      transfer_.reset();
      return tl::unexpected(Error(Error::Instance{std::string(kAborted)}));
    }
    // Queued pieces go out before a failure is looked at: two pieces followed by a broken
    // connection read as piece, piece, error, then nullopt.
    if (transfer_->has_chunk()) return transfer_->take_chunk();
    // Finished, or the deadline passed: either way the body ends here, and an unfinished
    // transfer's connection is closed with it.
    std::optional<tl::expected<std::string, Error>> last;
    // The text belongs to the transfer, so it is copied before the reset.
    if (transfer_->failed()) last = tl::unexpected(Error(Error::Instance{transfer_->error_text()}));
    transfer_.reset();
    return last;
  }

  std::unique_ptr<Transfer> transfer_;
};

}  // namespace

namespace {
// Millisecond counts in atomics, so a client may be constructed on one thread while another sets a
// limit.
std::atomic<std::int64_t> g_default_idle_ms{kDefaultIdleTimeout.count()};
std::atomic<std::int64_t> g_default_connect_ms{kDefaultConnectTimeout.count()};

// "https://host:port" of a URL, the port filled in: never the path or the query, which may
// carry a key.
std::string address_of(std::string_view url) {
  auto parts = split_url(url);
  // A URL that cannot be split gets a neutral phrase, since quoting it could show a key.
  if (!parts) return "the server";
  const std::uint16_t port = parts->port.value_or(parts->scheme == "https" ? 443 : 80);
  return parts->scheme + "://" + parts->host + ":" + std::to_string(port);
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 1000 gives "1 second", 20000 gives "20 seconds" and 1500 gives "1500 ms".
  if (ms == 1000) return "1 second";
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

// The failure of a transfer that ended before its response head.
Error connect_failure(const Transfer& transfer, std::string_view url,
                      std::chrono::milliseconds connect_limit) {
  const bool timed_out = transfer.result() == CURLE_OPERATION_TIMEDOUT;
  // Tested before the plain connect time-out: a handshake that timed out is also not connected,
  // and the later branch would lose the handshake flag and the hint about plain http.
  if (transfer.handshake_failed()) {
    const std::string detail =
        timed_out ? "no answer within " + seconds_text(connect_limit) : transfer.error_text();
    Error::Instance failure{address_of(url) +
                            ": TLS handshake failed (the server may speak plain http; an http:// "
                            "address may be what is meant): " +
                            detail};
    failure.handshake = true;
    return Error(std::move(failure));
  }
  // libcurl's words for a connect time-out name neither host nor port.
  if (timed_out && !transfer.connected()) {
    return Error(Error::Instance{address_of(url) + ": " + transfer.error_text()});
  }
  // An idle time-out before the head also ends here. It has the same result code as a connect
  // time-out, but the transfer was connected and its text already names the limit.
  return Error(Error::Instance{transfer.error_text()});
}

}  // namespace

// Clients that already exist keep the limit they copied at construction.
void set_default_idle_timeout(std::chrono::milliseconds limit) {
  g_default_idle_ms.store(limit.count());
}

std::chrono::milliseconds default_idle_timeout() {
  return std::chrono::milliseconds(g_default_idle_ms.load());
}

void set_default_connect_timeout(std::chrono::milliseconds limit) {
  g_default_connect_ms.store(limit.count());
}

std::chrono::milliseconds default_connect_timeout() {
  return std::chrono::milliseconds(g_default_connect_ms.load());
}

CurlHttpClient::CurlHttpClient() : CurlHttpClient(default_idle_timeout()) {}

// Copies of the client share this pool. Each Transfer holds it too, so a body stream that outlives
// the client can still give its share back.
CurlHttpClient::CurlHttpClient(std::chrono::milliseconds idle_timeout,
                               std::chrono::milliseconds connect_timeout)
    : pool_(std::make_shared<detail::SharePool>()),
      idle_timeout_(idle_timeout),
      connect_timeout_(connect_timeout) {}

std::size_t CurlHttpClient::connection_caches() const { return pool_->created(); }

tl::expected<StreamingResponse, Error> CurlHttpClient::send_streaming(Request request,
                                                                      std::stop_token stop) const {
  detail::TransferOptions options;
  options.idle_limit = idle_timeout_;
  options.connect_limit = connect_timeout_;
  // The request is moved into the transfer below, and connect_failure still needs the URL
  // afterwards.
  const std::string url = request.url;
  auto transfer = std::make_unique<Transfer>(pool_, std::move(request), options);
  if (!transfer->pump(stop, [&] { return transfer->head_done(); })) {
    return tl::unexpected(Error(Error::Instance{std::string(kAborted)}));
  }
  // The pump can also end because the transfer did. A failed libcurl initialisation shows up here
  // too, as a transfer that was done from the start.
  if (!transfer->head_done()) {
    if (transfer->failed())
      return tl::unexpected(connect_failure(*transfer, url, connect_timeout_));
    return tl::unexpected(
        Error(Error::Instance{"the connection closed before a response arrived"}));
  }
  std::uint16_t status = transfer->status();
  if (status < 200 || status > 299) {
    // The body becomes the error's message; a body that cannot be read gives an empty one.
    // The service's wish for a wait goes with it.
    const HeaderMap headers = transfer->take_headers();
    // An absent header gives an empty string.
    std::string retry_after(headers.get("retry-after").value_or(""));
    CurlByteStream body(std::move(transfer));
    std::string text;
    while (auto piece = body.next(stop)) {
      // A stop or a broken connection while this body is read still reports the status code, with
      // empty text, instead of the abort or transport error.
      if (!*piece) {
        text.clear();
        break;
      }
      text += **piece;
    }
    return tl::unexpected(Error(Error::InvalidStatusCodeWithMessage{
        StatusCode{status}, std::move(text), std::move(retry_after)}));
  }
  StreamingResponse response;
  response.status = status;
  response.version = transfer->version();
  response.headers = transfer->take_headers();
  // Moved last, because the lines above still read from the transfer.
  response.body = std::make_unique<CurlByteStream>(std::move(transfer));
  return response;
}

}  // namespace quorl::http_client
