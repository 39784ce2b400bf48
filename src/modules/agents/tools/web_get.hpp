#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "http_client/page_client.hpp"
#include "http_client/timer.hpp"

namespace korvane::agents::tools {

// The browser the web tools present themselves as.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";

// GETs `url`, and again after waiting 1 s, 2 s and 4 s on `timer` while the attempt fails to
// connect or times out: four attempts at most. A stop during a wait ends with the last error.
tl::expected<quorl::http_client::PageResponse, quorl::http_client::PageError> get_with_retries(
    const quorl::http_client::PageClient& client, const std::string& url,
    const quorl::http_client::HeaderMap& headers, const quorl::http_client::Timer& timer,
    std::stop_token stop);

// A failed GET as the web tools report it: "read body: {}" once the response head had arrived,
// "request failed: {}" before.
std::string failure_text(const quorl::http_client::PageError& error);

// The body as UTF-8 text, decoded from the character set that Content-Type declares (UTF-8
// when none is declared or the set is unknown); malformed sequences become U+FFFD.
std::string body_text(const quorl::http_client::PageResponse& response);

}  // namespace korvane::agents::tools
