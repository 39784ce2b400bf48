// A reconnecting server-sent-events source over one prepared provider request.
//
// The source sends the request through its HTTP client (with "Accept: text/event-stream" unless
// the request has an Accept header, "last-event-id" once an event carried an id, and
// "Content-Type: application/json"), accepts only a status of exactly 200 with an event-stream
// content type, and yields `Open` and then one `Message` per event, or a `DecodeError` in place of
// an event that lost a line the parser could not decode. A failed connection or a
// transport failure while reading is yielded as an error item, and the next call waits for the
// back-off delay and sends the request again, resuming from the last event id; a refused
// response (wrong status or content type) is yielded as an error item and closes the source. The
// end of the body is the end of the stream: no error item, no reconnection.
//
// Back-off: 300 ms, doubling up to 5 s, without limit, restarted after every accepted
// connection; an event's `retry` field changes the first delay for the life of the source (and
// raises the cap when it is larger).
//
// A consumer that needs nothing after some point (an answer that is whole) gives `next` the time
// to give up at: what the body brought by then is still handed on (past it, one last read takes
// what had already arrived, without waiting), and once the source would have to wait past it,
// the source closes and ends. Nothing arriving after it, comments included, extends that time.
//
// Threads: one consumer at a time calls `next`, which blocks on the calling thread. A stop
// request ends a blocked `next` at once: an attempt or a read in progress yields its "aborted"
// error, a wait yields the end, and the source closes in either case.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "http_client/http_client_ext.hpp"
#include "http_client/http_error.hpp"
#include "http_client/request.hpp"
#include "http_client/retry/retry_policy.hpp"
#include "http_client/sse/event_stream_parser.hpp"
#include "http_client/timer.hpp"

namespace quorl::http_client::sse {

struct Open {
  friend bool operator==(const Open&, const Open&) = default;
};
// `DecodeError`: a line of the body could not be decoded; the event it belonged to is lost.
using SseEvent = std::variant<Open, MessageEvent, DecodeError>;
using SseItem = tl::expected<SseEvent, Error>;

// The request of one connection attempt: a copy of `request` with Accept set unless present,
// "last-event-id" set (replacing any) when `last_event_id` is a valid header value, and
// Content-Type set to "application/json" (replacing any). New headers go after existing ones,
// in that order; a replaced header keeps its place.
Request connection_request(const Request& request, const std::optional<std::string>& last_event_id);

// Accepts exactly status 200 with a Content-Type whose type is "text" and whose subtype (before
// any "+" suffix) is "event-stream", letter case ignored, parameters allowed. Otherwise
// `InvalidStatusCode`, or `InvalidContentType` with the received value (empty when the header
// is absent and `allow_missing_content_type` is false). A refused body of up to 64 KiB is read:
// the error says whether it was empty or no JSON (a longer body: not labelled as JSON), and
// keeps it when it is a JSON error object ({"error": ...}) labelled as JSON.
tl::expected<StreamingResponse, Error> check_response(StreamingResponse response,
                                                      bool allow_missing_content_type,
                                                      std::stop_token stop = {});

class GenericEventSource {
 public:
  // Sends nothing until the first `next`.
  GenericEventSource(std::shared_ptr<const HttpClientExt> client, Request request,
                     std::shared_ptr<const Timer> timer = steady_timer());

  // The next item, or nullopt at the end. After the end every call returns nullopt. While it
  // reads a body, a source given `give_up_at` (on its timer's clock) waits for the body no
  // longer than that: it then closes and ends.
  std::optional<SseItem> next(std::stop_token stop = {},
                              std::optional<Timer::Clock::time_point> give_up_at = std::nullopt);

  // Drops the connection or the pending wait; the source is finished and sends nothing more.
  void close();

  const std::optional<std::string>& last_event_id() const { return last_event_id_; }
  // The clock `give_up_at` is read on.
  Timer::Clock::time_point now() const { return timer_->now(); }

 private:
  enum class State { kConnecting, kReconnecting, kOpen, kWaitingToReconnect, kClosed };

  SseItem connection_failed(Error error, const std::stop_token& stop);

  std::shared_ptr<const HttpClientExt> client_;
  Request request_;
  std::shared_ptr<const Timer> timer_;
  std::optional<std::string> last_event_id_;
  retry::ExponentialBackoff retry_policy_;
  bool allow_missing_content_type_ = false;

  State state_ = State::kConnecting;
  std::optional<retry::RetryRecord> retry_record_;
  Timer::Clock::time_point reconnect_at_{};
  std::unique_ptr<ByteStream> body_;
  EventStreamParser parser_;
  std::deque<ParsedItem> parsed_;
  // The body's read past the time to give up at, of what had already arrived, was made.
  bool last_read_taken_ = false;
};

}  // namespace quorl::http_client::sse
