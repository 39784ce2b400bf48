/*
 * Fetches one page by pumping a single libcurl transfer on the calling thread in two phases: until
 * the response head is complete, then chunk by chunk until the body ends. The URL first goes
 * through libcurl's parser, and the transfer gets the rewritten form. The phase decides the error
 * kind: before the head a curl failure is sorted by its code, after it a failure is a body error,
 * time-outs included. A call keeps its progress in locals and shares just the client's options and
 * connection pool.
 */
#include "http_client/page_client.hpp"

#include <fmt/format.h>

#include <memory>

#include "http_client/curl_transfer.hpp"

namespace quorl::http_client {

namespace {

PageError::Kind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // TLS failures count as connection failures although TCP may have connected, since no request
    // has been sent yet; this also makes them transient.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return PageError::Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return PageError::Kind::kTimeout;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return PageError::Kind::kRedirect;
    default:
      return PageError::Kind::kOther;
  }
}

tl::unexpected<PageError> fail(PageError::Kind kind, std::string message) {
  return tl::unexpected(PageError{kind, std::move(message)});
}

}  // namespace

tl::expected<std::string, std::string> normalized_url(std::string_view url) {
  // libcurl writes a space in the query as '+', which a server that does not form-decode reads
  // as a plus sign; "%20" is a space everywhere.
  std::string spaced;
  spaced.reserve(url.size());
  for (char c : url) {
    if (c == ' ') {
      spaced += "%20";
    } else {
      spaced.push_back(c);
    }
  }
  std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> handle(::curl_url(), ::curl_url_cleanup);
  if (!handle) return tl::unexpected(std::string(::curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // With neither a default nor a guessed scheme allowed, "example.com/a" fails here instead of
  // becoming an http URL.
  CURLUcode rc = ::curl_url_set(handle.get(), CURLUPART_URL, spaced.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK) return tl::unexpected(std::string(::curl_url_strerror(rc)));
  char* out = nullptr;
  rc = ::curl_url_get(handle.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return tl::unexpected(std::string(::curl_url_strerror(rc)));
  // libcurl allocated the text, so it is copied before being released with curl_free.
  std::string normalized(out);
  ::curl_free(out);
  return normalized;
}

tl::expected<PageClient, std::string> PageClient::build(PageClientOptions options) {
  return PageClient(std::move(options), std::make_shared<detail::SharePool>());
}

tl::expected<PageResponse, PageError> PageClient::get(const std::string& url,
                                                      const HeaderMap& headers,
                                                      std::stop_token stop) const {
  auto normalized = normalized_url(url);
  if (!normalized) return fail(PageError::Kind::kOther, std::move(normalized.error()));
  Request request;
  request.url = std::move(*normalized);
  request.headers = headers;
  detail::TransferOptions transfer_options;
  transfer_options.max_redirects = options_.max_redirects;
  transfer_options.timeout = options_.timeout;
  transfer_options.user_agent = options_.user_agent;
  transfer_options.decode_content = true;
  transfer_options.body_limit = options_.body_cap;
  detail::Transfer transfer(pool_, request, transfer_options);

  constexpr std::string_view kAborted = "operation aborted";
  if (!transfer.pump(stop, [&] { return transfer.head_done(); })) {
    return fail(PageError::Kind::kOther, std::string(kAborted));
  }
  // The pump also ends without a head when the transfer is over; only a failed one has a curl code
  // to sort.
  if (!transfer.head_done()) {
    if (transfer.failed()) return fail(failure_kind(transfer.result()), transfer.error_text());
    return fail(PageError::Kind::kOther, "the connection closed before a response arrived");
  }

  PageResponse response;
  response.status = StatusCode{transfer.status()};
  response.headers = transfer.take_headers();
  response.url = transfer.effective_url();
  for (;;) {
    if (!transfer.pump(stop, [&] { return transfer.has_chunk(); })) {
      return fail(PageError::Kind::kBody, std::string(kAborted));
    }
    // A pump that was not aborted yet left no chunk means the transfer is over, well or badly; the
    // check after the loop tells which.
    if (!transfer.has_chunk()) break;
    const std::string chunk = transfer.take_chunk();
    response.body_size += chunk.size();
    // With a cap of 10 and chunks of 6 and 8 bytes, the body takes 6 and then 4, while body_size
    // reaches 14, which shows the caller that the page was cut.
    if (response.body.size() < options_.body_cap) {
      response.body.append(chunk, 0, options_.body_cap - response.body.size());
    }
  }
  // Stopping at the cap is a success with a shortened body, so it must not be reported as a
  // failure.
  if (transfer.failed() && !transfer.body_limit_passed()) {
    return fail(PageError::Kind::kBody, transfer.error_text());
  }
  return response;
}

std::string status_error_text(StatusCode status, const std::string& url) {
  return fmt::format("HTTP status {} error ({}) for url ({})",
                     status.code >= 500 ? "server" : "client", status.to_string(), url);
}

}  // namespace quorl::http_client
