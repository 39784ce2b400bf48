/*
 * Fetches one page over HTTP and returns its body as text under a status line. Fetch::call drives
 * a single pass: it checks the URL, builds a client with fixed limits, sends the request with
 * retries, then decodes the body, renders it if it is HTML, and spills a long result. A failure at
 * any of these steps ends the call with a FetchError carrying the text. The HTML helpers are
 * stateless.
 */
#include "modules/agents/tools/fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "http_client/page_client.hpp"
#include "modules/agents/tools/html_text.hpp"
#include "modules/agents/tools/schema.hpp"
#include "modules/agents/tools/spill.hpp"
#include "modules/agents/tools/web_get.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

namespace http = quorl::http_client;

namespace {

tl::unexpected<FetchError> fetch_failed(std::string message) {
  return tl::unexpected(FetchError{std::move(message)});
}

// Visible ASCII and tabs only; anything else is not a usable header value.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

// The trimmer strips both ends, so only the start of its result is used, as an offset into `text`:
// "  ab " gives offset 2 and "ab ". This needs the result to be a view into `text`; the empty case
// returns before the pointer subtraction.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = quorl::text::trim_unicode_whitespace(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

}  // namespace

std::string html_to_text(std::string_view html) {
  auto text = render_html_text(html, kHtmlTextWidth);
  return text ? std::move(*text) : std::string(html);
}

bool sniffs_as_html(std::string_view text) {
  text = trim_start(text);
  if (text.empty()) return false;
  std::string_view head = text.substr(0, 64);
  // The cut must fall between characters.
  if (head.size() < text.size() && (static_cast<unsigned char>(text[head.size()]) & 0xC0) == 0x80) {
    // A byte of the form 10xxxxxx continues a UTF-8 character, so one just past the head means the
    // cut splits a character. The answer is then no, whatever the head begins with.
    return false;
  }
  const std::string lower = quorl::text::ascii_lowercase(head);
  return lower.starts_with("<!doctype html") || lower.starts_with("<html");
}

nlohmann::ordered_json Fetch::parameters() {
  using json = nlohmann::ordered_json;
  return schema::object(
      {"url"},
      json{{"url", json{{"type", "string"}, {"description", "http:// or https:// URL to fetch."}}},
           {"timeout_secs",
            json{{"type", "integer"},
                 {"minimum", 1},
                 {"maximum", 60},
                 {"description", "Request timeout in seconds. Defaults to 15, max 60."}}}});
}

tl::expected<std::string, FetchError> Fetch::call(FetchArgs args, std::stop_token stop) const {
  const std::string url(quorl::text::trim_unicode_whitespace(args.url));
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fetch_failed("only http:// and https:// URLs are supported");
  }
  // An absent timeout gives 15, 0 is raised to 1 and 300 is lowered to 60.
  const std::uint64_t secs = std::clamp<std::uint64_t>(
      args.timeout_secs.value_or(kDefaultFetchTimeoutSecs), 1, kMaxFetchTimeoutSecs);

  http::PageClientOptions options;
  options.user_agent = std::string(kBrowserUserAgent);
  options.timeout = std::chrono::seconds(secs);
  options.max_redirects = kMaxFetchRedirects;
  options.body_cap = kMaxFetchBytes;
  auto client = http::PageClient::build(std::move(options));
  if (!client) return fetch_failed(fmt::format("http client: {}", client.error()));

  auto response = get_with_retries(*client, url, {}, *timer_, stop);
  if (!response) return fetch_failed(failure_text(response.error()));
  // An oversized body is refused, not cut; exactly 5242880 bytes still pass.
  if (response->body_size > kMaxFetchBytes) {
    return fetch_failed(
        fmt::format("response too large: {} bytes (cap {})", response->body_size, kMaxFetchBytes));
  }

  std::optional<std::string_view> content_type = response->headers.get("content-type");
  // An unusable header counts as absent, which hands the decision to sniffing below.
  if (content_type && !is_visible_ascii(*content_type)) content_type.reset();
  std::string body = body_text(*response);
  // A declared type wins over the content: "Text/HTML; charset=utf-8" matches by its prefix, while
  // a text/plain body beginning with "<html" stays as it is.
  const bool html = content_type
                        ? quorl::text::ascii_lowercase(*content_type).starts_with("text/html")
                        : sniffs_as_html(body);
  if (html) body = html_to_text(body);

  // The heading is joined to the body before spilling, so it counts towards the length and is part
  // of what gets spilled.
  std::string result = fmt::format("[fetch {} -> {}{}]\n\n", url, response->status.to_string(),
                                   html ? " (html\u2192text)" : "");
  result += body;
  auto spilled = spill_if_long(root_, NAME, std::move(result));
  if (!spilled) return fetch_failed(std::move(spilled.error()));
  return std::move(*spilled);
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(Fetch tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
