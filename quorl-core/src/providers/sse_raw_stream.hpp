// The pull loop shared by the providers' raw streams over a server-sent-events source.
//
// `next` runs inside the span the stream was made with: it hands out the items the hooks pushed,
// and otherwise pulls the source. The end of the source ends the stream; a failure of the source
// goes to `on_error` and then ends it too, so a provider stream never reconnects. Ending closes
// the source and calls `on_end` for the last items. Subclasses push items from the hooks and may
// end the stream early with `finish`, or bound what is still waited for with `end_at`.
//
// Used from one thread at a time, like every raw stream.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <stop_token>

#include "http_client/http_error.hpp"
#include "http_client/sse/generic_event_source.hpp"
#include "streaming/raw_streaming_choice.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers {

class SseRawStream : public quorl::streaming::RawStream {
 public:
  SseRawStream(http_client::sse::GenericEventSource source, telemetry::Span span)
      : source_(std::move(source)), span_(std::move(span)) {}

  std::optional<quorl::streaming::RawItem> next(std::stop_token stop) final;

 protected:
  virtual void on_open() {}
  virtual void on_message(const http_client::sse::MessageEvent& message) = 0;
  // An event was lost: a line of it could not be decoded.
  virtual void on_undecodable(const http_client::sse::DecodeError& error) = 0;
  // The source failed; the stream ends after what this pushes.
  virtual void on_error(const http_client::Error& error) = 0;
  // The source is closed; the last items.
  virtual void on_end() = 0;

  void push(quorl::streaming::RawItem item) { ready_.push_back(std::move(item)); }
  // Closes the source and ends the stream after the items pushed so far and those of on_end.
  void finish();
  // Ends the stream at `deadline` (on `now`'s clock) at the latest: what the body brought by then
  // is still handled, nothing after it is waited for, and the stream then finishes. A later call
  // moves the end.
  void end_at(http_client::Timer::Clock::time_point deadline) { give_up_at_ = deadline; }
  // The clock the source's time limits are read on.
  http_client::Timer::Clock::time_point now() const { return source_.now(); }
  // The span current during the first pull: the stream's own, or the caller's when the stream
  // has none.
  const telemetry::Span& poll_span() const { return poll_span_; }

 private:
  http_client::sse::GenericEventSource source_;
  telemetry::Span span_;
  telemetry::Span poll_span_;
  bool started_ = false;
  bool finished_ = false;
  std::optional<http_client::Timer::Clock::time_point> give_up_at_;
  std::deque<quorl::streaming::RawItem> ready_;
};

}  // namespace quorl::providers
