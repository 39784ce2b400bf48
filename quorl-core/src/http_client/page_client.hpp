// A blocking GET of one web page, for tools that read pages rather than stream from a provider.
//
// Unlike CurlHttpClient, it follows redirects (up to a cap), applies one deadline to the whole
// exchange, returns every status as a response, and keeps at most `body_cap` bytes of the body
// while counting the rest, so memory stays bounded for any response. HTTP and HTTPS only, for
// the first request and every redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "http_client/header_map.hpp"
#include "http_client/http_error.hpp"

namespace quorl::http_client {

namespace detail {
class SharePool;
}

struct PageClientOptions {
  std::string user_agent;
  // One deadline for the whole exchange, body included; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  long max_redirects = 10;
  std::size_t body_cap = 0;
};

struct PageResponse {
  StatusCode status;
  HeaderMap headers;            // of the final response
  std::string url;              // the final URL, after redirects
  std::string body;             // the first `body_cap` bytes
  std::uint64_t body_size = 0;  // every byte received
};

struct PageError {
  enum class Kind {
    kConnect,   // no connection was made (refused, unresolved, TLS handshake)
    kTimeout,   // the deadline passed before the response head
    kRedirect,  // too many redirects, or a redirect to a refused scheme
    kBody,      // the head arrived and reading the body failed (its deadline included)
    kOther,     // anything else before the head, a stop request included
  };
  Kind kind = Kind::kOther;
  std::string message;  // the client's text

  // A failure that a later attempt might not meet: a connection error or a time-out.
  bool is_transient() const { return kind == Kind::kConnect || kind == Kind::kTimeout; }
};

// Copies share one pool of connection caches. May be used from several threads at once.
class PageClient {
 public:
  // Fails with the library's text when its handles cannot be made.
  static tl::expected<PageClient, std::string> build(PageClientOptions options);

  // Blocks until the body has been read, the request has failed, or `stop` is requested (a
  // kOther error "operation aborted"). `headers` are sent as given.
  tl::expected<PageResponse, PageError> get(const std::string& url, const HeaderMap& headers,
                                            std::stop_token stop) const;

 private:
  PageClient(PageClientOptions options, std::shared_ptr<detail::SharePool> pool)
      : options_(std::move(options)), pool_(std::move(pool)) {}

  PageClientOptions options_;
  std::shared_ptr<detail::SharePool> pool_;
};

// The text of a failure status: "HTTP status client error (404 Not Found) for url (URL)", or
// "server error" for a status of 500 and above.
std::string status_error_text(StatusCode status, const std::string& url);

}  // namespace quorl::http_client
