#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "completion/request.hpp"
#include "http_client/timer.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/tool_message_error.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools {

// The engine's result page; the engine's own links on it are left out of the results.
inline constexpr std::string_view kSearchEndpoint = "https://www.bing.com/search";
inline constexpr std::uint64_t kDefaultSearchResults = 8;
inline constexpr std::uint64_t kMaxSearchResults = 20;
inline constexpr std::size_t kMaxSearchPageBytes = 5 * 1024 * 1024;

struct WebSearchArgs {
  std::string query;
  std::optional<std::uint64_t> max_results = std::nullopt;  // none: 8; clamped to 1..20
};

constexpr auto json_fields(const WebSearchArgs*) {
  namespace json = quorl::json;
  return json::record("WebSearchArgs", json::field("query", &WebSearchArgs::query),
                      json::field("max_results", &WebSearchArgs::max_results));
}

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;  // empty when none was found
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

using WebSearchError = ToolMessageError<"web_search">;

// A form value: ASCII letters, digits and "-._~" as they are, a space as "+", every other byte
// as "%XX".
std::string percent_encode_form(std::string_view text);

// The seven entities the result page uses, replaced one after the other over the whole text
// ("&amp;" first, so "&amp;lt;" ends as "<").
std::string decode_entities(std::string_view text);

// A fragment's text: tags removed, entities decoded, outer white space trimmed.
std::string clean_text(std::string_view html);

// Up to `max_results` results from the page, in page order. Links to `engine_host` itself
// ("www.bing.com", or "127.0.0.1:PORT" for a test server) are left out.
std::vector<SearchResult> parse_results(std::string_view page, std::size_t max_results,
                                        std::string_view engine_host);

// "Bing results for \"QUERY\"" and the numbered results.
std::string render(std::string_view query, const std::vector<SearchResult>& results);

// Searches the public web through the engine's HTML result page, without an API key.
class WebSearch {
 public:
  static constexpr std::string_view NAME = "web_search";
  using Args = WebSearchArgs;
  using Output = std::string;
  using Error = WebSearchError;
  static constexpr std::string_view kDescription =
      "Search the public web via Bing (en-US market). Returns a numbered list of results, each "
      "with a title, URL, and snippet. Use this to discover pages; pair with `fetch` to read a "
      "specific result. \n\nTips for better results: prefer full words over abbreviations "
      "(\"United States\" beats \"US\"), include specific entities and dates (\"iran united "
      "states tension november 2026\"), and re-query with different phrasing if the first page "
      "looks off-topic \u2014 Bing weights short tokens heavily and may latch onto the wrong "
      "sense of a word.";
  static nlohmann::ordered_json parameters();

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }

  // `endpoint` is the engine's page; tests give a loopback server's. `timer` spaces the retries
  // of a failed connection.
  explicit WebSearch(
      std::string root, std::string endpoint = std::string(kSearchEndpoint),
      std::shared_ptr<const quorl::http_client::Timer> timer = quorl::http_client::steady_timer());

  tl::expected<std::string, WebSearchError> call(WebSearchArgs args,
                                                 std::stop_token stop = {}) const;

 private:
  std::string root_;
  std::string endpoint_;
  std::shared_ptr<const quorl::http_client::Timer> timer_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(WebSearch tool);

}  // namespace korvane::agents::tools
