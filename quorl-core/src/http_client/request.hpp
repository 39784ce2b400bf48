// HTTP request and streaming response values of the transport layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "http_client/header_map.hpp"
#include "http_client/http_error.hpp"

namespace quorl::http_client {

// The bytes of a request body, shared by the copies of the request and never changed: the
// request an event source copies for each connection, and libcurl reading it in place, post the
// bytes written once.
class Body {
 public:
  Body() = default;
  Body(std::string bytes)  // NOLINT(google-explicit-constructor): a body is its bytes
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}
  Body(const char* bytes) : Body(std::string(bytes)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const;
  operator std::string_view() const { return str(); }  // NOLINT(google-explicit-constructor)
  const char* data() const { return str().c_str(); }
  std::size_t size() const { return str().size(); }
  bool empty() const { return size() == 0; }

  friend bool operator==(const Body& a, std::string_view b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Body& body);

 private:
  std::shared_ptr<const std::string> bytes_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  Body body;
};

// Collects a request and keeps the first construction error (an invalid URL, header name or
// header value) until `body` is attached, which returns it. Once an error is held, further
// headers are ignored.
class RequestBuilder {
 public:
  RequestBuilder(std::string method, std::string url);

  RequestBuilder header(std::string_view name, std::string value) &&;
  // Null while the builder holds an error; otherwise the headers collected so far.
  HeaderMap* headers_mut() { return error_ ? nullptr : &request_.headers; }
  bool has_error() const { return error_.has_value(); }

  tl::expected<Request, Error> body(std::string bytes) &&;

 private:
  Request request_;
  std::optional<Error> error_;
};

// The body of a streaming response, read piece by piece on the caller's thread.
//
// `next` blocks until the next piece of the body has arrived, the body has ended (nullopt), the
// transfer has failed (an error item, after which the stream has ended) or `stop` is requested
// (an `Instance` error whose text contains "aborted"). Pieces are never empty. Not thread-safe;
// the stream may be dropped at any point, which abandons the transfer.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::optional<tl::expected<std::string, Error>> next(std::stop_token stop) = 0;
  // As `next`, but waits for the next piece at most `wait`: when none has arrived by then, the
  // body ends there for the caller (nullopt, as at its end) and the transfer is dropped.
  virtual std::optional<tl::expected<std::string, Error>> next_within(
      std::stop_token stop, std::chrono::nanoseconds wait) = 0;
};

struct StreamingResponse {
  std::uint16_t status = 0;
  std::string version;  // as on the status line: "HTTP/1.1", "HTTP/2"
  HeaderMap headers;
  std::unique_ptr<ByteStream> body;
};

}  // namespace quorl::http_client
