#pragma once
// Which of a server's publications answers an edit, and what its silence means.
//
// A publication answers the edit when it names the edit's document version or a later one; one
// that names an older version never does. A server that names versions (pyright, gopls) is
// waited for until it names this edit's, however late: its last list may be an older edit's. A
// server that names no version (typescript-language-server) may still be publishing about the
// previous text when the edit arrives, and publishes in parts (syntax first, types later): its
// answer is the last of the publications that follow its having read the edit (for a document it
// has just opened, the edit's sending), once it has gone quiet. Such a live server that has
// already published for the file and then says nothing has nothing new to say: the diagnostics
// stand as last published; except a server that publishes after every change (intelephense),
// whose silence only means it has not published yet. An edit that sent nothing (the server had
// the text already) is answered by what the server published for that text.
//
// Runs on the calling thread; the server may be used by others meanwhile.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "modules/lsp/diagnostic.hpp"
#include "modules/lsp/lsp_server.hpp"

namespace korvane::lsp {

// How long a server that has read the edit may stay quiet before its silence counts as
// "unchanged". typescript-language-server asks for diagnostics 300-800 ms after a change and
// publishes 50 ms after each part; this leaves room for a loaded machine.
inline constexpr std::chrono::milliseconds kQuietAfterEdit{1500};

// How long a server that names no version may stay quiet after a publication before it counts
// as its last for the edit: typescript-language-server sends each part 50 ms after computing it.
inline constexpr std::chrono::milliseconds kSettleAfterPublication{750};

struct EditWaits {
  // For this edit's publication; a server that names no version and has published for the file
  // before is given only quiet after it has read the edit.
  std::chrono::milliseconds first;
  std::chrono::milliseconds quiet = kQuietAfterEdit;
  std::chrono::milliseconds settle = kSettleAfterPublication;
  // Whether a server that names no version and has read the edit may mean "unchanged" by
  // staying quiet; not for one that publishes after every change.
  bool quiet_means_unchanged = true;
};

enum class EditOutcome {
  kPublished,      // the server published for this edit
  kUnchanged,      // it read the edit and stayed quiet: the last publication stands
  kNotPublished,   // nothing for this edit within the wait, though the server still runs
  kServerStopped,  // the process or its connection ended, or it can no longer serve
  kCancelled,      // the caller gave up
};

struct EditDiagnostics {
  std::optional<std::vector<Diagnostic>> diagnostics;
  EditOutcome outcome = EditOutcome::kNotPublished;
};

// The diagnostics of the edit that open_or_save sent as update; analysed_before says whether the
// server had published for the document before it (taken before the update was sent).
EditDiagnostics await_edit_diagnostics(LspServer& server, const std::string& uri,
                                       const LspServer::DocumentUpdate& update,
                                       bool analysed_before, const EditWaits& waits,
                                       std::stop_token stop = {});

// An edit's diagnostics as write_file and patch_file report them: the list, or why there is none.
using EditDiagnosticsResult = tl::expected<std::vector<Diagnostic>, std::string>;

}  // namespace korvane::lsp
