/*
 * Writes and reads Content-Length frames. The decoder collects bytes in buffer_ and works in two
 * steps, header block and then body, with body_length_ recording between calls which step it is
 * in.
 */
#include "modules/lsp/json_rpc_frame.hpp"

#include <fmt/format.h>

#include <charconv>

#include "text/ascii.hpp"

namespace korvane::lsp {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string frame_message(std::string_view body) {
  // The length counts bytes, not characters: body {} gives "Content-Length: 2", a blank line and
  // {}.
  std::string out = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

tl::expected<std::optional<std::string>, std::string> FrameDecoder::next() {
  if (!body_length_) {
    const size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::optional<size_t> length;
    // A view into buffer_, so the header block may be erased only after the loop.
    std::string_view headers(buffer_.data(), end);
    while (!headers.empty()) {
      const size_t eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return tl::make_unexpected(fmt::format("malformed header line: {:?}", std::string(line)));
      }
      // Other headers are passed over, though each still needs a colon. If the length is repeated,
      // the last one counts.
      if (!quorl::text::equals_ignoring_ascii_case(trim(line.substr(0, colon)), "Content-Length"))
        continue;
      const std::string_view value = trim(line.substr(colon + 1));
      size_t parsed = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      // The whole value must be a number: "12x" stops at the x and is refused.
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) {
        return tl::make_unexpected(fmt::format("invalid Content-Length: {:?}", std::string(value)));
      }
      length = parsed;
    }
    if (!length) return tl::make_unexpected(std::string("missing Content-Length header"));
    buffer_.erase(0, end + 4);
    body_length_ = *length;
  }
  // The header is already consumed, so the next call resumes here. A length of 0 yields an empty
  // body at once, which differs from none.
  if (buffer_.size() < *body_length_) return std::nullopt;
  std::string body = buffer_.substr(0, *body_length_);
  buffer_.erase(0, *body_length_);
  body_length_.reset();
  return body;
}

}  // namespace korvane::lsp
