/*
 * Builds a turn's body from kept and newly converted wire elements, and tells beforehand whether
 * user messages adjoin. The body is written inside the callback given to the sent-messages cache,
 * so the shared elements are read while its lock is held.
 */
#include "providers/sent_body.hpp"

namespace quorl::providers {

bool user_messages_adjoin(const completion::MessageList& history, bool user_before) {
  bool user = user_before;
  auto adjoins = [&user](const completion::Message& message) {
    // Returns before `user` changes, so user, system, user still counts as adjoining.
    if (std::holds_alternative<completion::Message::System>(message.value)) return false;
    const bool this_user = std::holds_alternative<completion::Message::User>(message.value);
    const bool both = user && this_user;
    user = this_user;
    return both;
  };
  // `user` carries over between the three loops, so a pair split across head and shared history is
  // found.
  for (const auto& message : history.head()) {
    if (adjoins(message)) return true;
  }
  const completion::MessageSpan& shared = history.shared();
  for (std::size_t k = 0; k < shared.size(); ++k) {
    if (adjoins(shared[k])) return true;
  }
  for (const auto& message : history.tail()) {
    if (adjoins(message)) return true;
  }
  return false;
}

std::optional<BodyText> body_from_sent(SentBodies& bodies, const completion::MessageList& history,
                                       const WireElements& own, const TurnSteps& steps) {
  auto head = bodies.head.get(history.head(), 0, [&](WireElements& out) {
    return append_all(history.head(), steps.convert, out);
  });
  if (!head) return BodyText(tl::unexpected(std::move(head.error())));

  std::optional<BodyText> out;
  auto sent =
      bodies.sent.with_elements(history.shared(), steps.convert, [&](const WireElements& sent) {
        // `out` stays empty while the cache call succeeds, so the caller gets nullopt.
        if (steps.takes_sent && !steps.takes_sent(sent)) return;
        WireElements tail;
        auto converted =
            steps.tail ? steps.tail(tail) : append_all(history.tail(), steps.convert, tail);
        if (!converted) {
          // The callback returns nothing, so its errors leave through `out`.
          out = tl::unexpected(std::move(converted.error()));
          return;
        }
        const TurnMessages messages{own, **head, sent, tail};
        if (steps.no_messages && messages.count() == 0) {
          out = tl::unexpected(steps.no_messages());
          return;
        }
        out = steps.rest(messages);
      });
  // Reached when converting the shared history failed; the callback has not run then.
  if (!sent) return BodyText(tl::unexpected(std::move(sent.error())));
  return out;
}

}  // namespace quorl::providers
