// HTTP request and streaming response values of the transport layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "http_client/header_map.hpp"
#include "http_client/http_error.hpp"

namespace quorl::http_client {

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  std::string body;  // bytes
};

// Collects a request and keeps the first construction error (an invalid URL, header name or
// header value) until `body` is attached, which returns it. Once an error is held, further
// headers are ignored.
class RequestBuilder {
 public:
  RequestBuilder(std::string method, std::string url);

  RequestBuilder header(std::string_view name, std::string value) &&;
  // Null while the builder holds an error; otherwise the headers collected so far.
  HeaderMap *headers_mut() { return error_ ? nullptr : &request_.headers; }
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
};

struct StreamingResponse {
  std::uint16_t status = 0;
  std::string version;  // as on the status line: "HTTP/1.1", "HTTP/2"
  HeaderMap headers;
  std::unique_ptr<ByteStream> body;
};

}  // namespace quorl::http_client
