/*
 * Splits a URL by handing it to libcurl's URL API and reading the parts back one at a time into
 * UrlParts. Scheme and host must be present and non-empty, while a missing path is filled in.
 * Every failure comes back as libcurl's text for a CURLUcode.
 */
#include "http_client/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace quorl::http_client {

tl::expected<UrlParts, std::string> split_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> handle(::curl_url(), ::curl_url_cleanup);
  if (!handle) return tl::unexpected(std::string(::curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  CURLUcode rc =
      ::curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return tl::unexpected(std::string(::curl_url_strerror(rc)));
  // A part the URL lacks is CURLUE_NO_{part}, reported as absent.
  const auto part = [&](CURLUPart which) -> tl::expected<std::optional<std::string>, CURLUcode> {
    char* value = nullptr;
    const CURLUcode got = ::curl_url_get(handle.get(), which, &value, 0);
    if (got != CURLUE_OK) {
      if (got == CURLUE_NO_PORT || got == CURLUE_NO_HOST || got == CURLUE_NO_SCHEME) {
        return std::optional<std::string>();
      }
      return tl::unexpected(got);
    }
    // The returned text is libcurl's allocation, so it is copied before curl_free releases it.
    std::string out(value);
    ::curl_free(value);
    return std::optional<std::string>(std::move(out));
  };
  UrlParts parts;
  for (const auto& [which, into] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host},
        std::pair{CURLUPART_PATH, &parts.path}}) {
    auto value = part(which);
    if (!value) return tl::unexpected(std::string(::curl_url_strerror(value.error())));
    if (!*value || (*value)->empty()) {
      if (which == CURLUPART_PATH) {
        *into = "/";
        continue;
      }
      return tl::unexpected(std::string(
          ::curl_url_strerror(which == CURLUPART_HOST ? CURLUE_NO_HOST : CURLUE_NO_SCHEME)));
    }
    *into = std::move(**value);
  }
  auto port = part(CURLUPART_PORT);
  if (!port) return tl::unexpected(std::string(::curl_url_strerror(port.error())));
  if (*port) {
    std::uint16_t number = 0;
    const std::string& digits = **port;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole text must be a number of 16 bits: 65536 sets an out-of-range error, and a trailing
    // non-digit leaves `end` short of the text's end.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return tl::unexpected(std::string(::curl_url_strerror(CURLUE_BAD_PORT_NUMBER)));
    }
    parts.port = number;
  }
  return parts;
}

}  // namespace quorl::http_client
