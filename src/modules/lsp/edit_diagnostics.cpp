#include "modules/lsp/edit_diagnostics.hpp"

#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

namespace korvane::lsp {
namespace {

EditDiagnostics answered(std::vector<Diagnostic> diagnostics) {
  return {std::move(diagnostics), EditOutcome::kAnswered, {}};
}
EditDiagnostics not_answered() { return {std::nullopt, EditOutcome::kNotAnswered, {}}; }
EditDiagnostics refused(std::string error) {
  return {std::nullopt, EditOutcome::kRefused, std::move(error)};
}
EditDiagnostics server_stopped() { return {std::nullopt, EditOutcome::kServerStopped, {}}; }
EditDiagnostics cancelled() { return {std::nullopt, EditOutcome::kCancelled, {}}; }
EditDiagnostics not_known_complete() { return {std::nullopt, EditOutcome::kNotKnownComplete, {}}; }

// tsserver's passes, in the order typescript-language-server merges them into what it publishes.
constexpr std::string_view kTsserverPasses[] = {
    "syntacticDiagnosticsSync", "semanticDiagnosticsSync", "suggestionDiagnosticsSync"};

EditDiagnostics ask_tsserver(LspServer& server, const std::string& uri,
                             LspServer::Clock::time_point deadline, std::stop_token stop) {
  std::vector<Diagnostic> all;
  for (const auto pass : kTsserverPasses) {
    // typescript-language-server hands the change to tsserver as it reads it, and tsserver
    // applies it before any request that follows. It names the document by the file the URI
    // names; the semantic server (execution target 0) holds the project.
    auto answer = server.execute_command(
        "typescript.tsserverRequest",
        LspServer::Json::array({pass, {{"file", uri}}, {{"executionTarget", 0}}}), deadline, stop);
    if (stop.stop_requested()) return cancelled();
    if (!answer && !server.alive()) return server_stopped();
    if (!answer && answer.error() == kRequestTimedOut) {
      return not_answered();
    }
    if (!answer) return refused(std::move(answer.error()));
    auto found = read_tsserver_diagnostics(*answer);
    if (!found) return refused(std::move(found.error()));
    all.insert(all.end(), std::make_move_iterator(found->begin()),
               std::make_move_iterator(found->end()));
  }
  server.note_answered(kTsserverDiagnostics);
  return answered(std::move(all));
}

}  // namespace

EditDiagnostics await_edit_diagnostics(LspServer& server, const std::string& uri,
                                       const LspServer::DocumentUpdate& update,
                                       LspServer::Clock::time_point deadline,
                                       std::stop_token stop) {
  std::function<bool(const LspServer::Publication&)> about_edit;
  switch (server.config().edit_answer) {
    case EditAnswer::kTsserverRequest:
      return ask_tsserver(server, uri, deadline, stop);
    case EditAnswer::kVersionedPublication:
      // A list without a version is about no text the edit knows (gopls publishes one for each
      // file of the workspace before it is opened).
      about_edit = [&](const LspServer::Publication& p) {
        return p.version && *p.version >= update.version &&
               (!update.sent || p.seq > update.published_before);
      };
      break;
    case EditAnswer::kPublicationAfterReading: {
      // A document it has just opened has no older text to publish about; after a change, the
      // server has read the edit (and dropped its work on the older text) once it answers what
      // followed it, since servers read their input in order.
      const bool opened = update.sent && update.version == 1;
      const bool read_edit = opened || server.probe(uri, deadline, stop);
      const uint64_t after = opened ? update.published_before : server.publication_count();
      if (server.config().publishes_before_indexing) {
        // A list computed while the index was incomplete leaves out what indexing finds
        // (intelephense's list as a file opens is empty): only one computed with it complete
        // answers the edit.
        auto indexed = read_edit ? server.wait_for_indexed_publication(uri, after, deadline, stop)
                                 : std::nullopt;
        if (stop.stop_requested()) return cancelled();
        if (indexed) {
          server.note_answered(kIndexedPublication);
          return answered(std::move(indexed->diagnostics));
        }
        if (!server.alive()) return server_stopped();
        return read_edit && server.publication_count() > after && server.hides_its_index()
                   ? not_known_complete()
                   : not_answered();
      }
      about_edit = [read_edit, after](const LspServer::Publication& p) {
        return read_edit && p.seq > after;
      };
      break;
    }
  }
  auto published = server.wait_for_publication(uri, about_edit, deadline, stop);
  if (stop.stop_requested()) return cancelled();
  if (published) return answered(std::move(published->diagnostics));
  if (!server.alive()) return server_stopped();
  return not_answered();
}

}  // namespace korvane::lsp
