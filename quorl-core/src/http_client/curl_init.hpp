// libcurl's process-wide set-up. Internal to the transport.
#pragma once

#include <curl/curl.h>

#include <string>
#include <tl/expected.hpp>

namespace quorl::http_client::detail {

using CurlReady = tl::expected<void, std::string>;

// Initialises libcurl (curl_global_init) the first time any thread asks; later calls, and
// threads asking meanwhile, get the same result. Called before the first handle is made.
// Error: "cannot initialise libcurl: {libcurl's message}".
const CurlReady& curl_ready();

}  // namespace quorl::http_client::detail
