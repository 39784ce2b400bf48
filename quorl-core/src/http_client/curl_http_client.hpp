// The platform HTTP client: libcurl's multi interface, driven on the calling thread.
//
// Nothing runs in the background: `send_streaming` drives the transfer until the response head
// arrives, and the response body's `next` drives it until the next piece arrives. A consumer
// that stops pulling stops reading the socket. A stop request wakes a blocked call at once.
//
// Settings: HTTP and HTTPS only; TLS verified against the system's CA bundle (libcurl's
// default); no `Expect: 100-continue`; redirects are not followed (a 3xx is a non-success
// status); no overall time-out, since streamed answers may take minutes. Copies of one client
// share a connection cache, DNS cache and TLS sessions, so consecutive requests to one provider
// reuse their connection.
#pragma once

#include <memory>

#include "http_client/http_client_ext.hpp"

namespace quorl::http_client {

namespace detail {
struct CurlShare;
}

class CurlHttpClient final : public HttpClientExt {
 public:
  CurlHttpClient();

  tl::expected<StreamingResponse, Error> send_streaming(Request request,
                                                        std::stop_token stop) const override;

 private:
  std::shared_ptr<detail::CurlShare> share_;
};

}  // namespace quorl::http_client
