/*
 * Turns two kinds of server answer into the same Diagnostic list: publishDiagnostics parameters,
 * and tsserver responses as typescript-language-server forwards them. Both readers first have the
 * JSON layer fill private structs that mirror the wire form, then map severity, code and position
 * for each entry. A single entry whose code cannot be read fails the whole answer with an error
 * text, so a caller never gets a partial list.
 */
#include "modules/lsp/diagnostic.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/read.hpp"
#include "modules/lsp/protocol.hpp"

namespace korvane::lsp {
namespace {

namespace json = quorl::json;

struct LspDiagnostic {
  LspRange range;
  std::optional<int64_t> severity;
  // Kept as raw JSON because the protocol allows a number or a string here; code_text settles
  // which it is.
  std::optional<json::Value> code;
  std::string message;
  std::optional<std::string> source;
};
constexpr auto json_fields(const LspDiagnostic*) {
  return json::record("Diagnostic", json::field("range", &LspDiagnostic::range),
                      json::field("severity", &LspDiagnostic::severity).or_default(),
                      json::field("code", &LspDiagnostic::code).or_default(),
                      json::field("message", &LspDiagnostic::message),
                      json::field("source", &LspDiagnostic::source).or_default());
}

struct LspPublishDiagnosticsParams {
  std::string uri;
  std::vector<LspDiagnostic> diagnostics;
  std::optional<int32_t> version;
};
constexpr auto json_fields(const LspPublishDiagnosticsParams*) {
  return json::record("PublishDiagnosticsParams",
                      json::field("uri", &LspPublishDiagnosticsParams::uri),
                      json::field("diagnostics", &LspPublishDiagnosticsParams::diagnostics),
                      json::field("version", &LspPublishDiagnosticsParams::version).or_default());
}

// Counted from 1 by tsserver, unlike the protocol's positions, so both numbers go into a
// Diagnostic unchanged.
struct TsserverLocation {
  uint32_t line = 0;
  uint32_t offset = 0;
};
constexpr auto json_fields(const TsserverLocation*) {
  return json::record("Location", json::field("line", &TsserverLocation::line),
                      json::field("offset", &TsserverLocation::offset));
}

struct TsserverDiagnostic {
  TsserverLocation start;
  std::string text;
  std::string category;
  std::optional<json::Value> code;
  std::optional<std::string> source;
};
constexpr auto json_fields(const TsserverDiagnostic*) {
  return json::record("Diagnostic", json::field("start", &TsserverDiagnostic::start),
                      json::field("text", &TsserverDiagnostic::text),
                      json::field("category", &TsserverDiagnostic::category),
                      json::field("code", &TsserverDiagnostic::code).or_default(),
                      json::field("source", &TsserverDiagnostic::source).or_default());
}

// typescript-language-server's answer to typescript.tsserverRequest: tsserver's response as is,
// or its own record of why there was none ({"type": "noServer"}, {"type": "cancelled"}).
struct TsserverResponse {
  std::string type;
  std::optional<bool> success;
  std::optional<std::string> message;
  std::optional<std::vector<TsserverDiagnostic>> body;
};
constexpr auto json_fields(const TsserverResponse*) {
  return json::record("Response", json::field("type", &TsserverResponse::type),
                      json::field("success", &TsserverResponse::success).or_default(),
                      json::field("message", &TsserverResponse::message).or_default(),
                      json::field("body", &TsserverResponse::body).or_default());
}

std::string tsserver_severity(std::string_view category) {
  if (category == "warning") return "warning";
  if (category == "suggestion") return "hint";
  return "error";
}

// The protocol numbers severities from 1 to 4 and lets a server leave them out. A missing one
// counts as 1, which has no case of its own: it reaches the default together with unknown numbers,
// so none, 1 and 7 all give "error".
std::string severity_text(std::optional<int64_t> severity) {
  switch (severity.value_or(1)) {
    case 2:
      return "warning";
    case 3:
      return "info";
    case 4:
      return "hint";
    default:
      return "error";
  }
}

// The outer result says whether the code could be read, the inner one whether there was a code.
// Missing and JSON null both mean no code, which is no error.
tl::expected<std::optional<std::string>, std::string> code_text(
    const std::optional<json::Value>& code) {
  if (!code || code->is_null()) return std::nullopt;
  if (code->is_number_integer()) {
    // Unsigned values are read as such, since one above the int64_t maximum would not survive the
    // signed read; negative codes need the signed one.
    return code->is_number_unsigned() ? std::to_string(code->get<uint64_t>())
                                      : std::to_string(code->get<int64_t>());
  }
  if (code->is_string()) return code->get<std::string>();
  // Fractions, booleans, arrays and objects end up here.
  return tl::make_unexpected(
      std::string("invalid type: diagnostic code, expected integer or string"));
}

}  // namespace

tl::expected<PublishedDiagnostics, std::string> read_published_diagnostics(
    const json::Value& params) {
  auto read = json::from_value<LspPublishDiagnosticsParams>(params);
  if (!read) return tl::make_unexpected(read.error().to_string());
  PublishedDiagnostics out;
  out.uri = std::move(read->uri);
  out.version = read->version;
  out.diagnostics.reserve(read->diagnostics.size());
  for (auto& d : read->diagnostics) {
    auto code = code_text(d.code);
    if (!code) return tl::make_unexpected(code.error());
    out.diagnostics.push_back(Diagnostic{
        one_based(d.range.start.line), one_based(d.range.start.character),
        severity_text(d.severity), std::move(*code), std::move(d.message), std::move(d.source)});
  }
  return out;
}

tl::expected<std::vector<Diagnostic>, std::string> read_tsserver_diagnostics(
    const json::Value& answer) {
  auto read = json::from_value<TsserverResponse>(answer);
  if (!read) return tl::make_unexpected(read.error().to_string());
  // Checked before success, because the forwarding server's own records are no tsserver response:
  // {"type": "noServer"} gives "tsserver answered noServer" and not a failure without a message.
  if (read->type != "response") return tl::make_unexpected("tsserver answered " + read->type);
  // A response that does not state its success counts as failed.
  if (!read->success.value_or(false)) {
    return tl::make_unexpected("tsserver failed: " + read->message.value_or("no message"));
  }
  std::vector<Diagnostic> out;
  // Success without a body is an empty list, not an error.
  if (!read->body) return out;
  out.reserve(read->body->size());
  for (auto& d : *read->body) {
    auto code = code_text(d.code);
    if (!code) return tl::make_unexpected(code.error());
    out.push_back(Diagnostic{d.start.line, d.start.offset, tsserver_severity(d.category),
                             std::move(*code), std::move(d.text),
                             d.source ? std::move(d.source) : std::string("typescript")});
  }
  return out;
}

}  // namespace korvane::lsp
