/*
 * Searches the web by fetching the engine's HTML result page and picking the results out with
 * regular expressions. call() checks the arguments, fetches the page with retries, rejects error
 * statuses and oversized bodies, and gives the decoded text to parse_results(). That pairs each
 * accepted heading link with a snippet found by its position in the page, and render() numbers the
 * results as plain text. The text then passes through the spill step before it is returned.
 * Failures at any of these stages come back as a WebSearchError with a message.
 */
#include "modules/agents/tools/web_search.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "http_client/encoding.hpp"
#include "http_client/page_client.hpp"
#include "http_client/url.hpp"
#include "json/debug_text.hpp"
#include "modules/agents/tools/schema.hpp"
#include "modules/agents/tools/spill.hpp"
#include "modules/agents/tools/web_get.hpp"
#include "text/percent.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

namespace http = quorl::http_client;

namespace {

constexpr std::chrono::seconds kSearchTimeout{20};
constexpr std::string_view kNoResults =
    "no results parsed \u2014 Bing may have served a bot-check or changed its HTML structure";

// Returns the unexpected wrapper itself, so call() can fail with a single return statement.
tl::unexpected<WebSearchError> search_failed(std::string message) {
  return tl::unexpected(WebSearchError{std::move(message)});
}

// The patterns are compiled on first use and then shared; matching does not change an RE2 object,
// so concurrent calls may use them. `(?s)` lets the dot cross line breaks, and the lazy group ends
// at the nearest closing tag.
const RE2& heading_pattern() {
  static const RE2 re(R"((?s)<h2[^>]*>(.*?)</h2>)");
  return re;
}

// Group 1 is the address, still with its HTML entities, and group 2 is the link's inner HTML. Only
// an href in double quotes matches.
const RE2& link_pattern() {
  static const RE2 re(R"re((?s)<a[^>]*href="([^"]+)"[^>]*>(.+?)</a>)re");
  return re;
}

// The class may stand among others in the attribute, as in "x b_lineclamp2 y".
const RE2& snippet_pattern() {
  static const RE2 re(R"re((?s)<p[^>]*class="[^"]*b_lineclamp[^"]*"[^>]*>(.+?)</p>)re");
  return re;
}

const RE2& tag_pattern() {
  static const RE2 re("<[^>]*>");
  return re;
}

// Every match of `re` in `text` in order: the whole match and group 1 (and 2 when asked).
template <class Visit>
void for_each_match(const RE2& re, std::string_view text, int groups, Visit visit) {
  // Holds the whole match and two groups, so `groups` must not exceed 2.
  re2::StringPiece match[3];
  const re2::StringPiece input(text.data(), text.size());
  std::size_t at = 0;
  while (at <= text.size() &&
         re.Match(input, at, text.size(), RE2::UNANCHORED, match, groups + 1)) {
    // The pieces point into `text`, so subtracting the pointers gives the match's byte offset.
    const std::size_t start = static_cast<std::size_t>(match[0].data() - text.data());
    // The visitor returns false to end the scan early.
    if (!visit(start, match)) return;
    // Moves on by at least one byte, since an empty match would otherwise be found at the same
    // place forever.
    at = start + std::max<std::size_t>(match[0].size(), 1);
  }
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// The address behind the engine's redirect link: its "u=" value without the "a1" mark, as
// URL-safe base64; the link itself when that does not decode to UTF-8 text.
std::string target_url(const std::string& href) {
  const auto at = href.find("u=");
  if (at == std::string::npos) return href;
  std::string_view value = std::string_view(href).substr(at + 2);
  value = value.substr(0, value.find('&'));
  // The mark consists of valid base64 characters, so leaving it in would shift the decoding
  // instead of failing. For example, "u=a1aHR0&x=1" is cut to "a1aHR0", then to "aHR0", which
  // decodes to "htt".
  if (value.starts_with("a1")) value.remove_prefix(2);
  auto decoded = http::decode_base64url(value);
  if (decoded && quorl::text::is_valid_utf8(*decoded)) return std::move(*decoded);
  return href;
}

// The query as a quoted literal: quote, backslash, tab, CR and LF escaped with a backslash,
// other control characters as \u{hex}.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The short escapes come first, so tab, CR and LF do not reach the hexadecimal form below.
    if (const std::string_view escape = quorl::json::backslash_escape(c); !escape.empty()) {
      out += escape;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The host of an endpoint URL with its port when it names one; the endpoint itself when it does
// not parse.
std::string host_of(std::string_view endpoint) {
  auto parts = http::split_url(endpoint);
  if (!parts) return std::string(endpoint);
  if (!parts->port) return std::move(parts->host);
  return fmt::format("{}:{}", parts->host, *parts->port);
}

}  // namespace

std::string percent_encode_form(std::string_view text) {
  return quorl::text::percent_encode(text, quorl::text::SpaceAs::kPlus);
}

std::string decode_entities(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},  {"&lt;", "<"},  {"&gt;", ">"},  {"&quot;", "\""},
      {"&#x27;", "'"}, {"&#39;", "'"}, {"&nbsp;", " "}};
  std::string out(text);
  // Each round replaces one entity throughout the text and builds a new string; the search resumes
  // after the entity just replaced.
  for (const auto& [entity, replacement] : kEntities) {
    std::string next;
    next.reserve(out.size());
    std::size_t at = 0;
    for (std::size_t found; (found = out.find(entity, at)) != std::string::npos;
         at = found + entity.size()) {
      next.append(out, at, found - at);
      next.append(replacement);
    }
    next.append(out, at);
    out = std::move(next);
  }
  return out;
}

std::string clean_text(std::string_view html) {
  std::string text(html);
  // Tags go before entities are decoded, so escaped markup survives as text: "<b>Use
  // &lt;p&gt;</b>" gives "Use <p>". The other order would delete the "<p>".
  RE2::GlobalReplace(&text, tag_pattern(), "");
  return std::string(quorl::text::trim_unicode_whitespace(decode_entities(text)));
}

std::vector<SearchResult> parse_results(std::string_view page, std::size_t max_results,
                                        std::string_view engine_host) {
  // Pairs of byte offset and cleaned text. The scan runs forward, so they are sorted by offset,
  // which the binary search below needs.
  std::vector<std::pair<std::size_t, std::string>> snippets;
  for_each_match(snippet_pattern(), page, 1, [&](std::size_t start, const re2::StringPiece* m) {
    snippets.emplace_back(start, clean_text(view(m[1])));
    return true;
  });
  // The slash at the end makes the prefix cover the whole host, so a longer host name that merely
  // begins with the engine's is not dropped.
  const std::string own_https = fmt::format("https://{}/", engine_host);
  const std::string own_http = fmt::format("http://{}/", engine_host);

  std::vector<SearchResult> results;
  // Needed because the visitor adds a result before it compares the count: a limit of 0 would
  // still yield one.
  if (max_results == 0) return results;
  for_each_match(heading_pattern(), page, 1, [&](std::size_t start, const re2::StringPiece* m) {
    const std::size_t end = start + m[0].size();
    re2::StringPiece link[3];
    // A heading without a link is skipped, and returning true keeps the scan going.
    if (!link_pattern().Match(m[1], 0, m[1].size(), RE2::UNANCHORED, link, 3)) return true;
    // Entities are decoded first because "&amp;" separates parameters in an href, and target_url()
    // cuts at "&".
    const std::string href = decode_entities(view(link[1]));
    std::string title = clean_text(view(link[2]));
    std::string url = target_url(href);
    // Checked on the resolved address, so relative links and other schemes are left out.
    const bool web_address = url.starts_with("http://") || url.starts_with("https://");
    if (url.size() < 7 || !web_address || url.starts_with(own_https) || url.starts_with(own_http) ||
        title.empty()) {
      return true;
    }
    // Takes the first snippet that starts at or after the heading's end: with snippets at 100 and
    // 400 and a heading ending at 250, the one at 400. Without one the snippet stays empty.
    auto snippet = std::lower_bound(snippets.begin(), snippets.end(), end,
                                    [](const auto& s, std::size_t at) { return s.first < at; });
    results.push_back(SearchResult{std::move(title), std::move(url),
                                   snippet == snippets.end() ? "" : snippet->second});
    return results.size() < max_results;
  });
  return results;
}

std::string render(std::string_view query, const std::vector<SearchResult>& results) {
  std::string out = fmt::format("Bing results for {}\n\n", quoted(query));
  std::size_t number = 1;
  for (const auto& result : results) {
    // Each result takes three lines, number and title, address, snippet, and then a blank line. An
    // empty snippet still takes its line.
    out += fmt::format("{}. {}\n   {}\n   {}\n\n", number++,
                       quorl::text::trim_unicode_whitespace(result.title),
                       quorl::text::trim_unicode_whitespace(result.url),
                       quorl::text::trim_unicode_whitespace(result.snippet));
  }
  return out;
}

nlohmann::ordered_json WebSearch::parameters() {
  using json = nlohmann::ordered_json;
  // The bounds only advise the model; call() clamps the count itself. Just `query` is required.
  return schema::object(
      {"query"},
      json{{"query", json{{"type", "string"}, {"description", "Natural-language search query."}}},
           {"max_results",
            json{{"type", "integer"},
                 {"minimum", 1},
                 {"maximum", 20},
                 {"description", "Maximum number of results to return. Defaults to 8."}}}});
}

// `timer` must point to a timer, since call() dereferences it for the waits between attempts.
WebSearch::WebSearch(std::string root, std::string endpoint,
                     std::shared_ptr<const http::Timer> timer)
    : root_(std::move(root)), endpoint_(std::move(endpoint)), timer_(std::move(timer)) {}

tl::expected<std::string, WebSearchError> WebSearch::call(WebSearchArgs args,
                                                          std::stop_token stop) const {
  const std::string query(quorl::text::trim_unicode_whitespace(args.query));
  if (query.empty()) return search_failed("query is empty");
  // A missing count takes the default, and one out of range is moved to the nearest bound instead
  // of failing: 0 becomes 1.
  const std::uint64_t count = std::clamp<std::uint64_t>(
      args.max_results.value_or(kDefaultSearchResults), 1, kMaxSearchResults);

  http::PageClientOptions options;
  options.user_agent = std::string(kBrowserUserAgent);
  options.timeout = kSearchTimeout;
  options.body_cap = kMaxSearchPageBytes;
  auto client = http::PageClient::build(std::move(options));
  if (!client) return search_failed(fmt::format("http client build failed: {}", client.error()));

  const std::string url =
      fmt::format("{}?q={}&mkt=en-US&setlang=en", endpoint_, percent_encode_form(query));
  http::HeaderMap headers;
  headers.append("accept", "text/html,application/xhtml+xml");
  headers.append("accept-language", "en-US,en;q=0.9");
  auto response = get_with_retries(*client, url, headers, *timer_, stop);
  if (!response) return search_failed(failure_text(response.error()));
  // Tested before the size, so a large error page is reported by its status.
  if (response->status.code >= 400) {
    return search_failed(
        fmt::format("http status: {}", http::status_error_text(response->status, response->url)));
  }
  // A body of exactly the cap still passes.
  if (response->body_size > kMaxSearchPageBytes) {
    return search_failed(fmt::format("read body: response too large: {} bytes (cap {})",
                                     response->body_size, kMaxSearchPageBytes));
  }

  // The engine's host comes from the configured endpoint, so the filter for its own links follows
  // a changed endpoint.
  const auto results = parse_results(body_text(*response), count, host_of(endpoint_));
  // A page without a usable result is an error, so the model reads a possible cause instead of an
  // empty list.
  if (results.empty()) return search_failed(std::string(kNoResults));
  auto spilled = spill_if_long(root_, NAME, render(query, results));
  if (!spilled) return search_failed(std::move(spilled.error()));
  return std::move(*spilled);
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(WebSearch tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
