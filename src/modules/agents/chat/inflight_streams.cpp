/*
 * Builds the record for a run and registers it through the guard's registration_ member, with the
 * start time clamped to the epoch.
 */
#include "modules/agents/chat/inflight_streams.hpp"

#include <utility>

namespace korvane::agents::chat {

std::uint64_t started_at_ms(std::chrono::system_clock::time_point now) {
  auto since_epoch = now.time_since_epoch();
  // Checked before the cast, since a negative count would wrap to a huge unsigned value.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

namespace {
std::shared_ptr<InflightRecord> make_record(std::string session_id, std::string prompt,
                                            std::chrono::system_clock::time_point now) {
  auto record = std::make_shared<InflightRecord>();
  record->snapshot.session_id = std::move(session_id);
  record->snapshot.prompt = std::move(prompt);
  record->snapshot.started_at_ms = started_at_ms(now);
  return record;
}
}  // namespace

// session_id is not moved: the order in which the arguments are evaluated is unspecified, so a
// move could empty it for the other use.
InflightGuard::InflightGuard(InflightStreams& registry, std::string session_id, std::string prompt,
                             std::chrono::system_clock::time_point now)
    : registration_(registry, session_id, make_record(session_id, std::move(prompt), now)) {}

}  // namespace korvane::agents::chat
