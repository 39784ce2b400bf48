#include "modules/lsp/edit_diagnostics.hpp"

#include <algorithm>

namespace korvane::lsp {

EditDiagnostics await_edit_diagnostics(LspServer& server, const std::string& uri,
                                       const LspServer::DocumentUpdate& update,
                                       bool analysed_before, const EditWaits& waits,
                                       std::stop_token stop) {
  using Clock = LspServer::Clock;
  const auto deadline = Clock::now() + waits.first;
  const bool versioned = server.sends_versions();
  // A publication about this text, or about a later one.
  const auto about_this_text = [&](const LspServer::Publication& p) {
    return p.version ? *p.version >= update.version : !versioned;
  };
  if (!update.sent && analysed_before) {
    if (auto last = server.latest_publication(uri); last && about_this_text(*last)) {
      return {std::move(last->diagnostics), EditOutcome::kUnchanged};
    }
  }
  // Servers read their input in order: once this is answered, the edit has been read, and what
  // a server that names no version publishes from now on is about the new text.
  const bool read_edit = server.probe(uri, deadline, stop);
  const uint64_t seen = server.publication_count();
  if (stop.stop_requested()) return {std::nullopt, EditOutcome::kCancelled};

  std::optional<LspServer::Publication> best;
  const auto answers = [&](const LspServer::Publication& p) {
    if ((update.sent && p.seq <= update.published_before) || (best && p.seq <= best->seq)) {
      return false;
    }
    // A document the server has just opened has no older text to be published about.
    if (update.version == 1 && update.sent) return true;
    if (p.version || versioned) return about_this_text(p);
    return read_edit && p.seq > seen;
  };
  // Silence is judged only once the server has read the edit and knows the file, and never for a
  // server that names versions or publishes after every change: it is only late, under load.
  const bool may_go_quiet =
      read_edit && analysed_before && !versioned && waits.quiet_means_unchanged;
  auto quiet_until = may_go_quiet ? std::min(deadline, Clock::now() + waits.quiet) : deadline;
  while (true) {
    auto published = server.wait_for_publication(uri, answers, quiet_until, stop);
    if (stop.stop_requested()) return {std::nullopt, EditOutcome::kCancelled};
    if (published) {
      if (published->version) return {std::move(published->diagnostics), EditOutcome::kPublished};
      best = std::move(published);
      quiet_until = std::min(deadline, Clock::now() + waits.settle);
      continue;
    }
    if (best) return {std::move(best->diagnostics), EditOutcome::kPublished};
    if (!server.alive()) return {std::nullopt, EditOutcome::kServerStopped};
    if (may_go_quiet) {
      if (auto last = server.latest_publication(uri)) {
        return {std::move(last->diagnostics), EditOutcome::kUnchanged};
      }
    }
    return {std::nullopt, EditOutcome::kNotPublished};
  }
}

}  // namespace korvane::lsp
