#pragma once
// Which answer of a server gives an edit's diagnostics: one known to be about the edit's text, as
// the language table's edit_answer says how to know it (a publication naming the edit's version,
// the first publication after the server has read the edit, or tsserver's answer to requests sent
// after it). Nothing else answers an edit: not a list published before the edit was read, not the
// first of several passes, and never the server's silence, which only means it has not published
// yet (any server may publish late on a loaded machine).
//
// Runs on the calling thread; the server may be used by others meanwhile.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "modules/lsp/diagnostic.hpp"
#include "modules/lsp/lsp_server.hpp"

namespace korvane::lsp {

// The request kind (LspServer::has_answered) of tsserver's diagnostics requests.
inline constexpr std::string_view kTsserverDiagnostics = "tsserver diagnostics";
// The request kind noted once a server that publishes before indexing has answered an edit with
// a list computed with its index complete.
inline constexpr std::string_view kIndexedPublication = "indexed publication";

enum class EditOutcome {
  kAnswered,     // the server's answer about this edit
  kNotAnswered,  // nothing about this edit by the deadline, though the server still runs
  // Lists came, but the server announces no work and has shown no list made with its index:
  // none can be known complete (LspServer::hides_its_index).
  kNotKnownComplete,
  kRefused,        // the server answered the request for them with an error (error says which)
  kServerStopped,  // the process or its connection ended, or it can no longer serve
  kCancelled,      // the caller gave up
};

struct EditDiagnostics {
  std::optional<std::vector<Diagnostic>> diagnostics;
  EditOutcome outcome = EditOutcome::kNotAnswered;
  std::string error;  // with kRefused
};

// The diagnostics of the edit that open_or_save sent as update, awaited until deadline.
EditDiagnostics await_edit_diagnostics(LspServer& server, const std::string& uri,
                                       const LspServer::DocumentUpdate& update,
                                       LspServer::Clock::time_point deadline,
                                       std::stop_token stop = {});

// An edit's diagnostics as write_file and patch_file report them: the list, or why there is none.
using EditDiagnosticsResult = tl::expected<std::vector<Diagnostic>, std::string>;

}  // namespace korvane::lsp
