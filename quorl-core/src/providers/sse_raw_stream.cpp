/*
 * Turns source events into hook calls and hands out what the hooks queue, one item per pull.
 */
#include "providers/sse_raw_stream.hpp"

namespace quorl::providers {

void SseRawStream::finish() {
  if (finished_) return;
  source_.close();
  // Set before the hook runs, so a nested call to finish returns at once.
  finished_ = true;
  on_end();
}

std::optional<quorl::streaming::RawItem> SseRawStream::next(std::stop_token stop) {
  telemetry::Entered entered(span_);
  if (!started_) {
    started_ = true;
    poll_span_ = telemetry::Span::current();
  }
  for (;;) {
    // Checked before `finished_`, so items queued by on_error and on_end are still delivered
    // before nullopt.
    if (!ready_.empty()) {
      quorl::streaming::RawItem item = std::move(ready_.front());
      ready_.pop_front();
      return item;
    }
    if (finished_) return std::nullopt;
    auto event = source_.next(stop, give_up_at_);
    if (!event) {
      finish();
    } else if (!*event) {
      on_error(event->error());
      finish();
    } else if (const auto* message = std::get_if<http_client::sse::MessageEvent>(&**event)) {
      on_message(*message);
    } else if (const auto* lost = std::get_if<http_client::sse::DecodeError>(&**event)) {
      on_undecodable(*lost);
    } else {
      on_open();
    }
  }
}

}  // namespace quorl::providers
