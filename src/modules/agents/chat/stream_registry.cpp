/*
 * Builds a run's registration from the registry, its session id and a newly allocated flag.
 */
#include "modules/agents/chat/stream_registry.hpp"

#include <utility>

namespace korvane::agents::chat {

StreamGuard::StreamGuard(StreamRegistry& registry, std::string session_id)
    : registration_(registry, std::move(session_id), std::make_shared<CancelFlag>(false)) {}

}  // namespace korvane::agents::chat
