#pragma once

// The cancel flags of the agent runs in progress, keyed by chat session id. A run registers its
// flag through a `StreamGuard` for as long as it runs; a cancel request from another thread
// would find the flag here and set it.

#include <atomic>
#include <memory>
#include <string>

#include "modules/agents/chat/session_map.hpp"

namespace korvane::agents::chat {

using CancelFlag = std::atomic<bool>;

// Shared application state. Thread-safe.
class StreamRegistry : public SessionMap<CancelFlag> {};

// Registers a fresh cancel flag (false) for a run. Dropping the guard removes the registration
// only while it is still this run's own.
class StreamGuard {
 public:
  StreamGuard(StreamRegistry& registry, std::string session_id);

  const std::string& session_id() const { return registration_.session_id(); }
  const std::shared_ptr<CancelFlag>& cancel_flag() const { return registration_.handle(); }
  bool cancelled() const { return cancel_flag()->load(std::memory_order_acquire); }

 private:
  SessionRegistration<CancelFlag> registration_;
};

}  // namespace korvane::agents::chat
