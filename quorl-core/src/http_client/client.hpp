// The provider client: base URL, default headers, the HTTP client that sends, and the
// provider's extension, which decides how a base URL and an endpoint path make a URL.
//
// Every provider (chat completions, Responses, Messages, generate-content) is a Client over its
// own extension type. A Client is immutable once built and cheap to copy: copies share the URL,
// the header map and the HTTP client. It may be used from several threads at once.
//
// To add a provider, write
//   struct MyExt : Provider { /* optionally: std::string build_uri(...) const; */ };
//   struct MyExtBuilder {
//     using Ext = MyExt;
//     static constexpr std::string_view kDefaultBaseUrl = "https://...";
//     template <class B> tl::expected<B, Error> finish(B builder) const;  // adjust or refuse
//     Ext build() const;
//   };
// and a key type with `tl::expected<std::optional<std::pair<std::string, std::string>>, Error>
// into_header() &&` (BearerAuth below is one).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "http_client/curl_http_client.hpp"
#include "http_client/header_map.hpp"
#include "http_client/http_client_ext.hpp"
#include "http_client/http_error.hpp"
#include "http_client/request.hpp"

namespace quorl::http_client {

enum class TransportKind { Plain, Streaming };

// The default URL rule: the base URL, one "/", then the path with all its leading slashes
// removed. The base URL is used as it is (a trailing slash gives "//"); an empty base URL gives
// the stripped path alone. Extensions hide `build_uri` to use another rule.
struct Provider {
  std::string build_uri(std::string_view base_url, std::string_view path,
                        TransportKind transport) const;
};

// "Authorization: Bearer KEY". Fails with `InvalidHeaderValue` when the value would hold a byte
// below 0x20 other than the tab, or 0x7F.
tl::expected<std::pair<std::string, std::string>, Error> make_auth_header(std::string key);

// An API key sent as a bearer token.
class BearerAuth {
 public:
  explicit BearerAuth(std::string key) : key_(std::move(key)) {}
  tl::expected<std::optional<std::pair<std::string, std::string>>, Error> into_header() && {
    return make_auth_header(std::move(key_)).map([](auto header) {
      return std::optional<std::pair<std::string, std::string>>(std::move(header));
    });
  }

 private:
  std::string key_;
};

template <class Ext>
class Client final : public HttpClientExt {
 public:
  Client(std::string base_url, HeaderMap headers, std::shared_ptr<const HttpClientExt> http,
         Ext ext)
      : base_url_(std::make_shared<const std::string>(std::move(base_url))),
        headers_(std::make_shared<const HeaderMap>(std::move(headers))),
        http_(std::move(http)),
        ext_(std::move(ext)) {}

  const std::string& base_url() const { return *base_url_; }
  const HeaderMap& headers() const { return *headers_; }
  const std::shared_ptr<const HttpClientExt>& http_client() const { return http_; }
  const Ext& ext() const { return ext_; }

  // A POST to the extension's URL for `path` (transport Plain) carrying every default header.
  // Always succeeds; an invalid URL stays inside the builder (which then gets no headers) and
  // comes out when the body is attached.
  tl::expected<RequestBuilder, Error> post(std::string_view path) const {
    RequestBuilder builder("POST", ext_.build_uri(*base_url_, path, TransportKind::Plain));
    if (HeaderMap* headers = builder.headers_mut()) {
      for (const auto& [name, value] : headers_->entries()) headers->append(name, value);
    }
    return builder;
  }

  // Passes the request to the client's HTTP client unchanged.
  tl::expected<StreamingResponse, Error> send_streaming(Request request,
                                                        std::stop_token stop) const override {
    return http_->send_streaming(std::move(request), std::move(stop));
  }

 private:
  std::shared_ptr<const std::string> base_url_;
  std::shared_ptr<const HeaderMap> headers_;
  std::shared_ptr<const HttpClientExt> http_;
  Ext ext_;
};

template <class ExtBuilder, class Key>
class ClientBuilder {
 public:
  using Ext = typename ExtBuilder::Ext;

  explicit ClientBuilder(Key key, ExtBuilder ext = ExtBuilder())
      : base_url_(ExtBuilder::kDefaultBaseUrl), key_(std::move(key)), ext_(std::move(ext)) {}

  ClientBuilder base_url(std::string_view url) && {
    base_url_ = std::string(url);
    return std::move(*this);
  }
  ClientBuilder http_client(std::shared_ptr<const HttpClientExt> client) && {
    http_client_ = std::move(client);
    return std::move(*this);
  }
  // Headers set here win over the key's header of the same name.
  ClientBuilder http_headers(HeaderMap headers) && {
    headers_ = std::move(headers);
    return std::move(*this);
  }

  // For the extension builder's `finish` step.
  const std::string& get_base_url() const { return base_url_; }
  void set_base_url(std::string url) { base_url_ = std::move(url); }
  HeaderMap& headers() { return headers_; }
  const ExtBuilder& ext() const { return ext_; }

  // Runs the extension's `finish`, adds the key's header unless a header of that name is
  // already set, and makes the client (with a new CurlHttpClient when none was given).
  tl::expected<Client<Ext>, Error> build() && {
    ExtBuilder ext = ext_;
    auto finished = ext.finish(std::move(*this));
    if (!finished) return tl::unexpected(std::move(finished.error()));
    ClientBuilder b = std::move(*finished);
    auto header = std::move(b.key_).into_header();
    if (!header) return tl::unexpected(std::move(header.error()));
    if (*header && !b.headers_.contains((*header)->first)) {
      b.headers_.append((*header)->first, std::move((*header)->second));
    }
    std::shared_ptr<const HttpClientExt> http =
        b.http_client_ ? std::move(b.http_client_) : std::make_shared<const CurlHttpClient>();
    return Client<Ext>(std::move(b.base_url_), std::move(b.headers_), std::move(http),
                       b.ext_.build());
  }

 private:
  HeaderMap headers_;
  std::string base_url_;
  Key key_;
  std::shared_ptr<const HttpClientExt> http_client_;
  ExtBuilder ext_;
};

}  // namespace quorl::http_client
