/*
 * Looks up, stores and drops baselines in one ordered map keyed by session id and path; each call
 * builds an owned key pair from its views.
 */
#include "modules/agents/tools/session_baselines.hpp"

namespace korvane::agents::tools {

namespace {

std::pair<std::string, std::string> key(std::string_view session_id, std::string_view path) {
  return {std::string(session_id), std::string(path)};
}

}  // namespace

// The pointer leads into the map, so it dies with its entry's erase; null means no entry.
const SessionBaselines::Entry* SessionBaselines::find(std::string_view session_id,
                                                      std::string_view path) const {
  auto found = entries_.find(key(session_id, path));
  return found == entries_.end() ? nullptr : &found->second;
}

void SessionBaselines::put(std::string_view session_id, std::string_view path, Entry entry) {
  entries_.insert_or_assign(key(session_id, path), std::move(entry));
}

void SessionBaselines::erase(std::string_view session_id, std::string_view path) {
  entries_.erase(key(session_id, path));
}

}  // namespace korvane::agents::tools
