// The pluggable HTTP client under every provider client.
#pragma once

#include <stop_token>
#include <tl/expected.hpp>

#include "http_client/http_error.hpp"
#include "http_client/request.hpp"

namespace quorl::http_client {

// Implementations: CurlHttpClient (the platform client), the provider client itself (which
// forwards to its own HTTP client), and the application's clients for servers without
// credentials and for the ChatGPT backend.
//
// Contract of `send_streaming`, which every implementation keeps:
// - Blocks on the calling thread until the response head has arrived, the request has failed,
//   or `stop` is requested; the body is then read through the response's ByteStream.
// - A status from 200 to 299: the response, with its status, version, every header and the body.
// - Any other status: `InvalidStatusCodeWithMessage` with the status and the whole body as text
//   (empty when the body cannot be read).
// - A request that cannot be made or a transport failure before the head (connection, TLS,
//   time-out, stop): `Instance` with the client's message; for a stop the message contains
//   "aborted".
// May be called from several threads at once.
class HttpClientExt {
 public:
  virtual ~HttpClientExt() = default;
  virtual tl::expected<StreamingResponse, Error> send_streaming(Request request,
                                                                std::stop_token stop) const = 0;
};

}  // namespace quorl::http_client
