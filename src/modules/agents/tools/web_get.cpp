/*
 * Fetches pages for the web tools and turns the outcome into text. get_with_retries() repeats a
 * GET after transient errors and hands back the last result; the caller then passes an error to
 * failure_text() or a response to body_text(). A declared character set other than UTF-8 is
 * decoded with iconv, and everything else only has its malformed UTF-8 replaced.
 */
#include "modules/agents/tools/web_get.hpp"

#include <iconv.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace korvane::agents::tools {

namespace http = quorl::http_client;

namespace {

constexpr int kMaxRetries = 3;
constexpr std::chrono::milliseconds kFirstWait{500};

// The charset parameter of a Content-Type value, lower-cased, without quotes.
std::optional<std::string> declared_charset(std::string_view content_type) {
  // Lower-casing the whole value also finds "Charset=" and lets body_text() compare plain names:
  // `text/html; Charset="ISO-8859-1"` gives "iso-8859-1".
  const std::string lower = quorl::text::ascii_lowercase(content_type);
  const auto at = lower.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '"')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '"')) value.remove_suffix(1);
  return std::string(value);
}

// `bytes` converted from `charset` to UTF-8 with U+FFFD for each undecodable byte; nullopt when
// the set is unknown.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // Each round converts at most one buffer of output. E2BIG only means that the buffer was full,
  // so the next round goes on from where `in` stopped.
  while (in_left > 0) {
    char* to = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t done = iconv(cd, &in, &in_left, &to, &room);
    // Appended before the error check, so text decoded ahead of a bad byte is kept and stands
    // before its U+FFFD.
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\uFFFD";  // EILSEQ or a sequence cut at the end: skip one byte
      ++in;
      --in_left;
      // Returns the descriptor to its initial state, so the skipped byte does not affect how the
      // rest is decoded.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string failure_text(const http::PageError& error) {
  const char* prefix =
      error.kind == http::PageError::Kind::kBody ? "read body: " : "request failed: ";
  return prefix + error.message;
}

std::string body_text(const http::PageResponse& response) {
  if (auto content_type = response.headers.get("content-type")) {
    if (auto charset = declared_charset(*content_type)) {
      // UTF-8 needs no conversion; it shares the last line with undeclared and unknown sets.
      if (*charset != "utf-8" && *charset != "utf8") {
        if (auto text = convert_to_utf8(response.body, *charset)) return std::move(*text);
      }
    }
  }
  return quorl::text::to_valid_utf8(response.body);
}

tl::expected<http::PageResponse, http::PageError> get_with_retries(const http::PageClient& client,
                                                                   const std::string& url,
                                                                   const http::HeaderMap& headers,
                                                                   const http::Timer& timer,
                                                                   std::stop_token stop) {
  for (int retries = 0;;) {
    auto response = client.get(url, headers, stop);
    // An HTTP error status arrives as a response, not as an error, so it is returned at once and
    // not retried.
    if (response || !response.error().is_transient() || retries >= kMaxRetries) return response;
    ++retries;
    // `retries` is already 1 at the first wait: 500 ms * 2 is 1 s, then 2 s and 4 s.
    const auto deadline = http::saturating_deadline(timer.now(), kFirstWait * (1 << retries));
    if (!timer.sleep_until(deadline, stop)) return response;
  }
}

}  // namespace korvane::agents::tools
