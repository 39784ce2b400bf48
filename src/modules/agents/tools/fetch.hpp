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

#include "completion/request.hpp"
#include "http_client/timer.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/tool_message_error.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools {

inline constexpr std::uint64_t kDefaultFetchTimeoutSecs = 15;
inline constexpr std::uint64_t kMaxFetchTimeoutSecs = 60;
inline constexpr long kMaxFetchRedirects = 5;
inline constexpr std::size_t kMaxFetchBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kHtmlTextWidth = 100;

struct FetchArgs {
  std::string url;
  std::optional<std::uint64_t> timeout_secs = std::nullopt;  // none: 15; clamped to 1..60
};

constexpr auto json_fields(const FetchArgs*) {
  namespace json = quorl::json;
  return json::record("FetchArgs", json::field("url", &FetchArgs::url),
                      json::field("timeout_secs", &FetchArgs::timeout_secs));
}

using FetchError = ToolMessageError<"fetch">;

// The page's plain text at a line width of 100; the HTML itself when it cannot be rendered.
std::string html_to_text(std::string_view html);

// Whether a text without a declared type looks like an HTML document: after leading white
// space, its first 64 bytes begin with "<!doctype html" or "<html", letters in any case.
bool sniffs_as_html(std::string_view text);

// One HTTP GET of a URL the model names: the body as text under a line naming the URL as given
// and the status, HTML rendered to plain text, long results spilled into a file under the
// project root. The URL is sent normalised (spaces and non-ASCII percent-encoded); the body is
// decoded from its content encoding and its declared character set, and reading stops once the
// decoded body passes 5 MiB.
class Fetch {
 public:
  static constexpr std::string_view NAME = "fetch";
  using Args = FetchArgs;
  using Output = std::string;
  using Error = FetchError;
  static constexpr std::string_view kDescription =
      "HTTP GET a single URL and return its body. For `text/html` responses, the HTML is "
      "converted to plain text (scripts/styles stripped, links kept inline). Other content types "
      "(text/plain, application/json, \u2026) are returned verbatim. Responses larger than 16,000 "
      "chars are written to a file under `.korvaneos/output/` and the tool returns a pointer to "
      "that file instead of the body.";
  static nlohmann::ordered_json parameters();

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }

  // `timer` spaces the retries of a failed connection.
  explicit Fetch(std::string root, std::shared_ptr<const quorl::http_client::Timer> timer =
                                       quorl::http_client::steady_timer())
      : root_(std::move(root)), timer_(std::move(timer)) {}

  tl::expected<std::string, FetchError> call(FetchArgs args, std::stop_token stop = {}) const;

 private:
  std::string root_;
  std::shared_ptr<const quorl::http_client::Timer> timer_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(Fetch tool);

}  // namespace korvane::agents::tools
