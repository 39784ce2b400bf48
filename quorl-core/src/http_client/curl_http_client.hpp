// The platform HTTP client: libcurl's multi interface, driven on the calling thread.
//
// Nothing runs in the background: `send_streaming` drives the transfer until the response head
// arrives, and the response body's `next` drives it until the next piece arrives. A consumer
// that stops pulling stops reading the socket. A stop request wakes a blocked call at once.
//
// Settings: HTTP and HTTPS only; TLS verified against the system's CA bundle (libcurl's
// default); no `Expect: 100-continue`; redirects are not followed (a 3xx is a non-success
// status); proxies from the usual environment variables, with a tunnel's own reply kept out of
// the response. No overall time-out, since streamed answers may take minutes, but connecting
// (TLS handshake included) has the connect limit, and a connected transfer that receives no byte
// for the idle limit (before its head, or between two pieces of the body) fails with an
// `Instance` error saying so. A failed TLS handshake is an `Instance` with `handshake` set whose
// text names the address (scheme, host and port; never the path or query). Copies of one client
// reuse connections, DNS answers and TLS sessions of the client's earlier transfers; transfers that
// run at the same time on different threads never share them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "http_client/http_client_ext.hpp"

namespace quorl::http_client {

namespace detail {
class SharePool;
}

inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{300'000};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{20'000};

// The limits of clients made without them. Set them once at program start, before clients are
// made (tests scale them down).
void set_default_idle_timeout(std::chrono::milliseconds limit);
std::chrono::milliseconds default_idle_timeout();
void set_default_connect_timeout(std::chrono::milliseconds limit);
std::chrono::milliseconds default_connect_timeout();

class CurlHttpClient final : public HttpClientExt {
 public:
  CurlHttpClient();
  explicit CurlHttpClient(std::chrono::milliseconds idle_timeout,
                          std::chrono::milliseconds connect_timeout = default_connect_timeout());

  tl::expected<StreamingResponse, Error> send_streaming(Request request,
                                                        std::stop_token stop) const override;

  // How many connection caches the client's transfers have needed so far: one per transfer that
  // ran while all earlier ones were still running.
  std::size_t connection_caches() const;

 private:
  std::shared_ptr<detail::SharePool> pool_;
  std::chrono::milliseconds idle_timeout_;
  std::chrono::milliseconds connect_timeout_;
};

}  // namespace quorl::http_client
