// A blocking GET of one web page, for tools that read pages rather than stream from a provider.
//
// Unlike CurlHttpClient, it follows redirects (up to a cap), applies one deadline to the whole
// exchange, returns every status as a response, decodes the content encodings libcurl knows
// (without asking for any), and stops reading as soon as the decoded body passes `body_cap`
// bytes, so memory stays bounded for any response. HTTP and HTTPS only, for the first request
// and every redirect. The URL is normalised first (see `normalized_url`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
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
  HeaderMap headers;  // of the final response
  std::string url;    // the final URL, after redirects
  std::string body;   // the first `body_cap` bytes
  // The decoded bytes received: more than `body_cap` when reading stopped at the cap.
  std::uint64_t body_size = 0;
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

  // Blocks until the body has been read or has passed the cap, the request has failed, or
  // `stop` is requested (a kOther error "operation aborted"). `headers` are sent as given. A URL
  // libcurl cannot parse is a kOther error with its text.
  tl::expected<PageResponse, PageError> get(const std::string& url, const HeaderMap& headers,
                                            std::stop_token stop) const;

 private:
  PageClient(PageClientOptions options, std::shared_ptr<detail::SharePool> pool)
      : options_(std::move(options)), pool_(std::move(pool)) {}

  PageClientOptions options_;
  std::shared_ptr<detail::SharePool> pool_;
};

// `url` parsed and written back by libcurl's URL parser: non-ASCII bytes and control characters
// percent-encoded, a space as "%20", "." and ".." segments resolved, an empty path as "/".
// What is already percent-encoded stays as it is. Error: libcurl's text for a URL it cannot
// parse (no host, a bad port, ...).
tl::expected<std::string, std::string> normalized_url(std::string_view url);

// The text of a failure status: "HTTP status client error (404 Not Found) for url (URL)", or
// "server error" for a status of 500 and above.
std::string status_error_text(StatusCode status, const std::string& url);

}  // namespace quorl::http_client
