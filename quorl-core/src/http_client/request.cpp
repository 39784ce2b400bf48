/*
 * Builds requests whose parts are checked as they are added: the constructor tests the URL, each
 * header call tests its name and value, and the final body call hands out either the request or
 * the first error.
 */
#include "http_client/request.hpp"

#include <curl/curl.h>

#include <memory>
#include <ostream>

namespace quorl::http_client {
namespace {

// The URL must parse as an absolute URL with a scheme and a host.
std::optional<std::string> url_error(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> handle(::curl_url(), ::curl_url_cleanup);
  // Accepts schemes this libcurl cannot transfer, so only the URL's form is judged here.
  CURLUcode rc = ::curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::string(::curl_url_strerror(rc));
  return std::nullopt;
}

}  // namespace

const std::string& Body::str() const {
  // Static, so the returned reference stays valid for an empty body, which holds no string.
  static const std::string kNone;
  return bytes_ ? *bytes_ : kNone;
}

std::ostream& operator<<(std::ostream& out, const Body& body) { return out << body.str(); }

RequestBuilder::RequestBuilder(std::string method, std::string url) {
  request_.method = std::move(method);
  // The check must come before the move below, which empties url.
  if (auto e = url_error(url)) error_ = Error(Error::Protocol{*e});
  request_.url = std::move(url);
}

RequestBuilder RequestBuilder::header(std::string_view name, std::string value) && {
  if (!error_) {
    if (!is_valid_header_name(name)) {
      error_ = Error(Error::Protocol{"invalid HTTP header name"});
    } else if (!is_valid_header_value(value)) {
      error_ = Error(Error::Protocol{"failed to parse header value"});
    } else {
      request_.headers.append(name, std::move(value));
    }
  }
  return std::move(*this);
}

tl::expected<Request, Error> RequestBuilder::body(std::string bytes) && {
  // Both outcomes move out of the builder, so it is spent after this call.
  if (error_) return tl::unexpected(std::move(*error_));
  request_.body = std::move(bytes);
  return std::move(request_);
}

}  // namespace quorl::http_client
