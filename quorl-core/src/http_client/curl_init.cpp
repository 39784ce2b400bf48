/*
 * Runs curl_global_init inside a function-local static, so concurrent first callers wait for it
 * and a failure is kept, not retried.
 */
#include "http_client/curl_init.hpp"

namespace quorl::http_client::detail {

const CurlReady& curl_ready() {
  static const CurlReady ready = []() -> CurlReady {
    const CURLcode code = ::curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      return tl::unexpected(std::string("cannot initialise libcurl: ") +
                            ::curl_easy_strerror(code));
    }
    return {};
  }();
  return ready;
}

}  // namespace quorl::http_client::detail
