#include "http_client/page_client.hpp"

#include <fmt/format.h>

#include "http_client/curl_transfer.hpp"

namespace quorl::http_client {

namespace {

PageError::Kind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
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

tl::expected<PageClient, std::string> PageClient::build(PageClientOptions options) {
  return PageClient(std::move(options), std::make_shared<detail::SharePool>());
}

tl::expected<PageResponse, PageError> PageClient::get(const std::string& url,
                                                      const HeaderMap& headers,
                                                      std::stop_token stop) const {
  Request request;
  request.url = url;
  request.headers = headers;
  detail::TransferOptions transfer_options;
  transfer_options.max_redirects = options_.max_redirects;
  transfer_options.timeout = options_.timeout;
  transfer_options.user_agent = options_.user_agent;
  detail::Transfer transfer(pool_, request, transfer_options);

  constexpr std::string_view kAborted = "operation aborted";
  if (!transfer.pump(stop, [&] { return transfer.head_done(); })) {
    return fail(PageError::Kind::kOther, std::string(kAborted));
  }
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
    if (!transfer.has_chunk()) break;
    const std::string chunk = transfer.take_chunk();
    response.body_size += chunk.size();
    if (response.body.size() < options_.body_cap) {
      response.body.append(chunk, 0, options_.body_cap - response.body.size());
    }
  }
  if (transfer.failed()) return fail(PageError::Kind::kBody, transfer.error_text());
  return response;
}

std::string status_error_text(StatusCode status, const std::string& url) {
  return fmt::format("HTTP status {} error ({}) for url ({})",
                     status.code >= 500 ? "server" : "client", status.to_string(), url);
}

}  // namespace quorl::http_client
