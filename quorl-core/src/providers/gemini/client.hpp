// The provider client of the generate-content API: a Client over GeminiExt, which keeps the API
// key and puts it into the query of every request URL. No header carries the key.
//
//   auto client = gemini::ClientBuilder(gemini::NoKeyHeader{}, gemini::GeminiExtBuilder{key})
//                     .base_url("https://generativelanguage.googleapis.com")
//                     .build();
//
// A URL with the key in it must never be shown: where a request has to be named in a log or an
// error, use the URL without its query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http_client/client.hpp"

namespace quorl::providers::gemini {

struct GeminiExt : http_client::Provider {
  std::string api_key;

  // Leading "/" of `path` removed; "{base}/{path}{?|&}alt=sse&key={key}" for the streaming
  // transport, "{base}/{path}{?|&}key={key}" otherwise ("&" when the path already has a "?").
  // The base URL is used as given; the key is percent-encoded.
  std::string build_uri(std::string_view base_url, std::string_view path,
                        http_client::TransportKind transport) const;
};

struct GeminiExtBuilder {
  using Ext = GeminiExt;
  static constexpr std::string_view kDefaultBaseUrl = "https://generativelanguage.googleapis.com";
  std::string api_key;

  template <class B>
  tl::expected<B, http_client::Error> finish(B builder) const {
    return builder;
  }
  Ext build() const {
    GeminiExt ext;
    ext.api_key = api_key;
    return ext;
  }
};

// The key travels in the query, so the client builder adds no credentials header.
struct NoKeyHeader {
  tl::expected<std::optional<std::pair<std::string, std::string>>, http_client::Error>
  into_header() && {
    return std::optional<std::pair<std::string, std::string>>();
  }
};

using Client = http_client::Client<GeminiExt>;
using ClientBuilder = http_client::ClientBuilder<GeminiExtBuilder, NoKeyHeader>;

}  // namespace quorl::providers::gemini
