#pragma once

// The in-flight records of the agent runs in progress, keyed by chat session id, so that an
// observer can see a run's prompt, start time and transcript while it streams.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/agents/chat/session_map.hpp"
#include "modules/agents/chat/turn_part.hpp"

namespace korvane::agents::chat {

struct InflightSnapshot {
  std::string session_id;
  std::string prompt;
  std::vector<TurnPart> parts;
  // Milliseconds since 1970-01-01 UTC; 0 for a clock before the epoch.
  std::uint64_t started_at_ms = 0;
};

// One run's record behind its own mutex. `snapshot.parts` is the transcript itself: the run's
// collector is its only writer and writes it under `mutex`; readers take the same mutex. When the
// run ends, the transcript is taken out of the record after it was unregistered.
struct InflightRecord {
  std::mutex mutex;
  InflightSnapshot snapshot;
};

// Shared application state. Thread-safe.
class InflightStreams : public SessionMap<InflightRecord> {};

std::uint64_t started_at_ms(std::chrono::system_clock::time_point now);

// Registers a fresh record {session id, prompt, no parts, start time} for a run. Dropping the
// guard removes the registration only while it is still this run's own.
class InflightGuard {
 public:
  InflightGuard(InflightStreams& registry, std::string session_id, std::string prompt,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  const std::string& session_id() const { return registration_.session_id(); }
  const std::shared_ptr<InflightRecord>& record() const { return registration_.handle(); }

 private:
  SessionRegistration<InflightRecord> registration_;
};

}  // namespace korvane::agents::chat
