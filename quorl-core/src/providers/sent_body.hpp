#pragma once

// The outline every provider model follows to write a turn's body from the messages it sent
// before: the request's own messages ahead of the shared history (those the provider writes
// every time, then the head as kept), the shared history as sent, the tail converted, then the
// body around them. The providers give the steps that differ.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "completion/completion_error.hpp"
#include "completion/message_log.hpp"
#include "providers/sent_messages.hpp"

namespace quorl::providers {

using BodyText = tl::expected<std::string, completion::CompletionError>;

// A turn's messages as wire elements, in the order they are written.
struct TurnMessages {
  const WireElements& own;   // the provider's own, ahead of the history (preamble, documents)
  const WireElements& head;  // the history's head, as kept
  const WireElements& sent;  // the shared history, as sent before
  const WireElements& tail;

  std::size_t count() const { return own.count + head.count + sent.count + tail.count; }
  unsigned marks() const { return own.marks | head.marks | sent.marks | tail.marks; }
};

struct TurnSteps {
  // One message of the head, the shared history and, unless `tail` is given, the tail.
  SentMessages::Convert convert;
  // The tail's elements, when they are not each message's through `convert`.
  std::function<tl::expected<void, completion::CompletionError>(WireElements&)> tail;
  // Whether the shared history's elements can be written as they are; without it they can.
  std::function<bool(const WireElements&)> takes_sent;
  // The error for a turn without messages; without it such a turn goes on to `rest`.
  std::function<completion::CompletionError()> no_messages;
  // The body around the messages; nullopt leaves it to the whole build.
  std::function<std::optional<BodyText>(const TurnMessages&)> rest;
};

// Whether two user messages follow each other in `history`, system messages left out (the
// providers that merge user turns take those out of the messages); `user_before` says the
// message written ahead of the history is a user message. Such turns are merged, which the
// message-by-message elements cannot show, so their bodies are built whole.
bool user_messages_adjoin(const completion::MessageList& history, bool user_before);

// The body of a turn over `history`, `own` written ahead of it; a conversion's failure is
// returned as the error, and nullopt is returned where a step leaves the body to the whole build.
std::optional<BodyText> body_from_sent(SentBodies& bodies, const completion::MessageList& history,
                                       const WireElements& own, const TurnSteps& steps);

}  // namespace quorl::providers
