#pragma once

// The values an agent run shares with its tools (and, through them, with child agents): each
// behind its own mutex, held by the run and by every tool that fills it, so that what a tool adds
// is what the run end reads. A lock is held for one short step, never across a call out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "completion/request.hpp"
#include "modules/agents/chat/turn_part.hpp"

namespace korvane::agents::chat {

// Token counts, one to one with those of `TokenUsage`.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;

  bool is_zero() const;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// `base` plus `added`, counter by counter, each sum saturating at the largest 64-bit value.
quorl::completion::TokenUsage add_saturating(quorl::completion::TokenUsage base,
                                             const Usage& added);

// What child agents of the run used, added up.
struct SharedUsage {
  std::mutex mutex;
  Usage usage;
};

// The sub-agent parts recorded during the run, in the order they were recorded.
struct SharedParts {
  std::mutex mutex;
  std::vector<TurnPart> parts;
};

// The ids of the plans written during the run, in the order written.
struct SharedPlanIds {
  std::mutex mutex;
  std::vector<std::string> ids;
};

}  // namespace korvane::agents::chat
