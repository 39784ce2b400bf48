/*
 * Removes the authorization header from each request and passes everything else unchanged to the
 * wrapped client, which is a new platform client when the constructor is given none.
 */
#include "modules/settings/providers/no_auth_http_client.hpp"

#include "http_client/curl_http_client.hpp"

namespace korvane::settings::providers {

namespace http = quorl::http_client;

NoAuthHttpClient::NoAuthHttpClient(std::shared_ptr<const http::HttpClientExt> http)
    : http_(http ? std::move(http) : std::make_shared<const http::CurlHttpClient>()) {}

tl::expected<http::StreamingResponse, http::Error> NoAuthHttpClient::send_streaming(
    http::Request request, std::stop_token stop) const {
  request.headers.remove("authorization");
  return http_->send_streaming(std::move(request), std::move(stop));
}

}  // namespace korvane::settings::providers
