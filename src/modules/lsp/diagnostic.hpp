#pragma once
// One diagnostic as the agent sees it in the results of write_file and patch_file, and the
// conversions from the protocol's publishDiagnostics parameters and from tsserver's answers.

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace korvane::lsp {

struct Diagnostic {
  uint32_t line = 0;     // 1-based start line
  uint32_t column = 0;   // 1-based start character, in the server's units (UTF-16 by default)
  std::string severity;  // "error", "warning", "info" or "hint"
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> source;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// JSON form: line, column, severity, code (left out when absent), message, source (likewise).
constexpr auto json_fields(const Diagnostic*) {
  namespace json = quorl::json;
  return json::record("Diagnostic", json::field("line", &Diagnostic::line),
                      json::field("column", &Diagnostic::column),
                      json::field("severity", &Diagnostic::severity),
                      json::field("code", &Diagnostic::code).omit_if_none(),
                      json::field("message", &Diagnostic::message),
                      json::field("source", &Diagnostic::source).omit_if_none());
}

struct PublishedDiagnostics {
  std::string uri;  // as the server sent it
  std::vector<Diagnostic> diagnostics;
  std::optional<int32_t> version;  // the document version they were computed for, when sent
};

// Reads the parameters of "textDocument/publishDiagnostics"; the error text says what did not
// read.
tl::expected<PublishedDiagnostics, std::string> read_published_diagnostics(
    const quorl::json::Value& params);

// Reads tsserver's answer to one of its diagnostics requests (syntacticDiagnosticsSync and the
// like), as typescript-language-server forwards it: the diagnostics as that server would publish
// them (1-based lines and UTF-16 columns as sent; category error, warning or suggestion becomes
// error, warning or hint, any other error; source "typescript" when none is given). The error
// text says why there are none: a failed request, no tsserver, or what did not read.
tl::expected<std::vector<Diagnostic>, std::string> read_tsserver_diagnostics(
    const quorl::json::Value& answer);

}  // namespace korvane::lsp
