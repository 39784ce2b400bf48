#pragma once
// Content-Length framing of JSON-RPC messages as language servers speak it on standard input and
// output: "Content-Length: N\r\n", optional further headers, "\r\n", then N bytes of body.

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace korvane::lsp {

// The framed bytes of one message body.
std::string frame_message(std::string_view body);

// Splits a byte stream into message bodies, however the bytes are chunked. Not thread-safe.
class FrameDecoder {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }

  // The next complete body; none while more bytes are needed; an error text for a malformed
  // header block, after which the stream cannot be resynchronised.
  tl::expected<std::optional<std::string>, std::string> next();

  // Whether bytes of an unfinished message are held (an end of stream here is an error).
  bool has_partial() const { return !buffer_.empty() || body_length_.has_value(); }

 private:
  std::string buffer_;
  std::optional<size_t> body_length_;  // set once the current header block has been read
};

}  // namespace korvane::lsp
