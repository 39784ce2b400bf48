// Incremental parser of the event-stream format (the body of a text/event-stream response).
//
// Bytes go in as they arrive, in chunks of any size; complete events come out. Lines may end in
// CR, LF or CRLF, and a CRLF split between two chunks counts once. A multi-byte character split
// between chunks is delivered intact, because lines are decoded only once they are complete.
// Comments (lines starting with ':', whatever their bytes) and unknown fields are ignored; "data"
// lines are joined with line feeds; "id" sets the last event id, which persists from event to event
// (an id holding NUL is ignored); "retry" with only ASCII digits sets the event's reconnection
// time; a blank line dispatches the event unless it has no data. A retry given in a block without
// data is not lost: it rides on the next event dispatched. A leading byte-order mark is skipped. At
// the end of the stream an unfinished line or event is discarded.
//
// Any other line that is not valid UTF-8 is reported where it stands, and the event it belongs to
// is not dispatched: what it would have carried is lost, and its consumer must know that rather
// than read the event without the line.
//
// Not thread-safe; one parser belongs to one response body.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorl::http_client::sse {

struct MessageEvent {
  std::string event = "message";  // the event type; "message" when the stream names none
  std::string data;               // the data lines joined with line feeds
  std::string id;                 // the last event id in force; empty when none
  // The reconnection time this event carried; milliseconds on the wire, saturated on overflow.
  std::optional<std::chrono::nanoseconds> retry;

  friend bool operator==(const MessageEvent&, const MessageEvent&) = default;
};

// A line that could not be decoded (its bytes are not valid UTF-8): it and its event are lost.
struct DecodeError {
  std::string message;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

using ParsedItem = std::variant<MessageEvent, DecodeError>;

class EventStreamParser {
 public:
  // `last_event_id` seeds the id that events carry until the stream sets another.
  explicit EventStreamParser(std::string last_event_id = {});

  // Consumes `bytes`; every event or decoding failure they complete is appended to `out`.
  void feed(std::string_view bytes, std::vector<ParsedItem>& out);

 private:
  void process_line(std::string_view line, std::vector<ParsedItem>& out);
  void dispatch(std::vector<ParsedItem>& out);

  std::string line_;
  bool after_cr_ = false;  // the last byte seen was a CR: a following LF belongs to it
  bool at_start_ = true;   // nothing but a possible byte-order mark seen yet
  std::string event_type_;
  std::string data_;  // each data line followed by a line feed
  std::string last_event_id_;
  std::optional<std::chrono::nanoseconds> retry_;
  bool event_lost_ = false;  // a line of the event being read could not be decoded
};

}  // namespace quorl::http_client::sse
