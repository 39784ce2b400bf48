#include "modules/lsp/edit_diagnostics.hpp"

#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

namespace korvane::lsp {
namespace {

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
    if (stop.stop_requested()) return {std::nullopt, EditOutcome::kCancelled};
    if (!answer && !server.alive()) return {std::nullopt, EditOutcome::kServerStopped};
    if (!answer && answer.error() == kRequestTimedOut) {
      return {std::nullopt, EditOutcome::kNotAnswered};
    }
    if (!answer) return {std::nullopt, EditOutcome::kRefused, std::move(answer.error())};
    auto found = read_tsserver_diagnostics(*answer);
    if (!found) return {std::nullopt, EditOutcome::kRefused, std::move(found.error())};
    all.insert(all.end(), std::make_move_iterator(found->begin()),
               std::make_move_iterator(found->end()));
  }
  server.note_answered(kTsserverDiagnostics);
  return {std::move(all), EditOutcome::kAnswered};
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
      // A server that publishes before it has indexed may publish a list that leaves out what
      // indexing finds (intelephense's first list after an open is empty).
      const bool complete_only = server.config().publishes_before_indexing;
      if (update.sent && update.version == 1) {
        // A document it has just opened has no older text to publish about.
        about_edit = [&update, complete_only](const LspServer::Publication& p) {
          return p.seq > update.published_before && (!complete_only || p.after_announced_work);
        };
        break;
      }
      // Servers read their input in order: once this is answered, the edit has been read, and
      // work on the older text dropped.
      const bool read_edit = server.probe(uri, deadline, stop);
      const uint64_t seen = server.publication_count();
      about_edit = [read_edit, seen, complete_only](const LspServer::Publication& p) {
        return read_edit && p.seq > seen && (!complete_only || p.after_announced_work);
      };
      break;
    }
  }
  auto published = server.wait_for_publication(uri, about_edit, deadline, stop);
  if (stop.stop_requested()) return {std::nullopt, EditOutcome::kCancelled};
  if (published) return {std::move(published->diagnostics), EditOutcome::kAnswered};
  if (!server.alive()) return {std::nullopt, EditOutcome::kServerStopped};
  return {std::nullopt, EditOutcome::kNotAnswered};
}

}  // namespace korvane::lsp
