#include "http_client/curl_http_client.hpp"

#include <atomic>
#include <cstdint>

#include "http_client/curl_transfer.hpp"

namespace quorl::http_client {
namespace {

using detail::Transfer;

constexpr std::string_view kAborted = "operation aborted";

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
    return read(stop, now + std::chrono::ceil<std::chrono::steady_clock::duration>(wait));
  }

 private:
  std::optional<tl::expected<std::string, Error>> read(
      const std::stop_token& stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!transfer_) return std::nullopt;
    if (!transfer_->pump(
            stop, [&] { return transfer_->has_chunk(); }, deadline)) {
      transfer_.reset();
      return tl::unexpected(Error(Error::Instance{std::string(kAborted)}));
    }
    if (transfer_->has_chunk()) return transfer_->take_chunk();
    // Finished, or the deadline passed: either way the body ends here, and an unfinished
    // transfer's connection is closed with it.
    std::optional<tl::expected<std::string, Error>> last;
    if (transfer_->failed()) last = tl::unexpected(Error(Error::Instance{transfer_->error_text()}));
    transfer_.reset();
    return last;
  }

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
  detail::TransferOptions options;
  options.idle_limit = idle_timeout_;
  auto transfer = std::make_unique<Transfer>(pool_, std::move(request), options);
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
    // The service's wish for a wait goes with it.
    const HeaderMap headers = transfer->take_headers();
    std::string retry_after(headers.get("retry-after").value_or(""));
    CurlByteStream body(std::move(transfer));
    std::string text;
    while (auto piece = body.next(stop)) {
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
  response.body = std::make_unique<CurlByteStream>(std::move(transfer));
  return response;
}

}  // namespace quorl::http_client
