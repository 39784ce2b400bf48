/*
 * Joins a base URL and an endpoint path, and turns an API key into a checked bearer header.
 */
#include "http_client/client.hpp"

namespace quorl::http_client {

std::string Provider::build_uri(std::string_view base_url, std::string_view path,
                                TransportKind) const {
  std::string url;
  if (!base_url.empty()) {
    url.append(base_url);
    url.push_back('/');
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  url.append(path);
  return url;
}

tl::expected<std::pair<std::string, std::string>, Error> make_auth_header(std::string key) {
  std::string value = "Bearer " + key;
  // A key that still ends in a line break is refused here, not when a request is sent.
  if (!is_valid_header_value(value)) {
    return tl::unexpected(Error(Error::InvalidHeaderValue{"failed to parse header value"}));
  }
  return std::pair<std::string, std::string>("Authorization", std::move(value));
}

}  // namespace quorl::http_client
