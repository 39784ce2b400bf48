#include "modules/lsp/edit_diagnostics.hpp"

#include <algorithm>

namespace korvane::lsp {

EditDiagnostics await_edit_diagnostics(LspServer& server, const std::string& uri,
                                       const LspServer::DocumentUpdate& update,
                                       bool analysed_before, const EditWaits& waits,
                                       std::stop_token stop) {
  using Clock = LspServer::Clock;
  const auto deadline = Clock::now() + waits.first;
  // Servers read their input in order: once this is answered, the edit has been read, and what
  // a server that names no version publishes from now on is about the new text.
  const bool read_edit = server.probe(uri, deadline, stop);
  const uint64_t seen = server.publication_count();
  if (stop.stop_requested()) return {std::nullopt, EditOutcome::kCancelled};

  std::optional<LspServer::Publication> best;
  const auto answers = [&](const LspServer::Publication& p) {
    if (p.seq <= update.published_before || (best && p.seq <= best->seq)) return false;
    if (p.version) return *p.version >= update.version;
    // A document the server has just opened has no older text to be published about.
    return update.version == 1 || (read_edit && p.seq > seen);
  };
  // Silence is judged only once the server has read the edit and knows the file.
  auto quiet_until =
      read_edit && analysed_before ? std::min(deadline, Clock::now() + waits.quiet) : deadline;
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
    if (read_edit && analysed_before) {
      if (auto last = server.latest_publication(uri)) {
        return {std::move(last->diagnostics), EditOutcome::kUnchanged};
      }
    }
    return {std::nullopt, EditOutcome::kNotPublished};
  }
}

}  // namespace korvane::lsp
