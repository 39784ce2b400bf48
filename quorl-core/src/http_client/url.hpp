#pragma once

// URLs taken apart by libcurl's URL parser, so that every part of the program reads an address
// the way the transport that fetches it does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quorl::http_client {

struct UrlParts {
  std::string scheme;                 // lower case
  std::string host;                   // an IPv6 address in brackets
  std::optional<std::uint16_t> port;  // only when the URL names one
  std::string path;                   // "/" when the URL has none; without query or fragment
};

// The parts of an absolute URL with a scheme and a host. Schemes libcurl does not fetch are
// accepted too. Error: libcurl's message.
tl::expected<UrlParts, std::string> split_url(std::string_view url);

}  // namespace quorl::http_client
