/*
 * Splits incoming bytes into lines and folds each line into the pending event, which a blank line
 * sends out. An unfinished line waits in a buffer for the next feed, so results do not depend on
 * where chunks are cut. The event type, data and loss mark are reset at each blank line, while the
 * last event id lives on.
 */
#include "http_client/sse/event_stream_parser.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "text/utf8.hpp"

namespace quorl::http_client::sse {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Digits only, as milliseconds; saturates instead of overflowing.
std::optional<std::chrono::nanoseconds> parse_retry(std::string_view value) {
  if (value.empty()) return std::nullopt;
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  std::uint64_t ms = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops growing once past the limit, so the product cannot overflow, yet the loop runs on
    // because a later non-digit still voids the whole value.
    if (ms <= kMaxMs) ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

EventStreamParser::EventStreamParser(std::string last_event_id)
    : last_event_id_(std::move(last_event_id)) {}

void EventStreamParser::feed(std::string_view bytes, std::vector<ParsedItem>& out) {
  const char* const data = bytes.data();
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (data[at] == '\n') {
        ++at;
        continue;
      }
    }
    // The line ends at the first CR or LF; most lines end in LF alone.
    const std::size_t left = bytes.size() - at;
    const auto* lf = static_cast<const char*>(std::memchr(data + at, '\n', left));
    // The search for CR stops at the LF, so whichever comes first ends the line.
    const std::size_t span = lf != nullptr ? static_cast<std::size_t>(lf - (data + at)) : left;
    const auto* cr = static_cast<const char*>(std::memchr(data + at, '\r', span));
    const char* end = cr != nullptr ? cr : lf;
    if (end == nullptr) {
      line_.append(data + at, left);
      return;
    }
    const std::string_view piece(data + at, static_cast<std::size_t>(end - (data + at)));
    // For "a\r" followed by "\nb" in the next chunk, the flag outlives the call and the LF is
    // skipped instead of being read as a blank line, which would dispatch too early.
    after_cr_ = *end == '\r';
    at += piece.size() + 1;
    // A line that came whole in this chunk is read where it lies.
    if (line_.empty()) {
      process_line(piece, out);
    } else {
      line_.append(piece);
      process_line(line_, out);
      line_.clear();
    }
  }
}

void EventStreamParser::process_line(std::string_view line, std::vector<ParsedItem>& out) {
  if (at_start_) {
    at_start_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  // Tested before the UTF-8 check, so a comment with broken bytes does not cost the event around
  // it.
  if (!line.empty() && line.front() == ':') return;
  if (!quorl::text::is_valid_utf8(line)) {
    out.emplace_back(DecodeError{"invalid utf-8 sequence in event stream line"});
    // Parsing goes on; the mark makes the next blank line discard the whole block.
    event_lost_ = true;
    return;
  }
  if (line.empty()) {
    dispatch(out);
    return;
  }
  // A line without a colon is a field name with an empty value. Only one space after the colon is
  // dropped, so "data:  x" keeps one.
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    // Like an id, a type holding NUL is ignored: consumers match and log types as text.
    if (value.find('\0') == std::string_view::npos) event_type_ = value;
  } else if (field == "data") {
    data_.append(value);
    // Added even for an empty value, so a bare "data" line leaves the buffer non-empty and still
    // dispatches an event with empty data.
    data_.push_back('\n');
  } else if (field == "id") {
    // Takes effect at once, so an id stays in force even if its own block is lost or has no data.
    if (value.find('\0') == std::string_view::npos) last_event_id_ = value;
  } else if (field == "retry") {
    if (auto retry = parse_retry(value)) retry_ = retry;
  }
}

void EventStreamParser::dispatch(std::vector<ParsedItem>& out) {
  if (data_.empty() || event_lost_) {
    // A lost event's retry, like its data, is not trusted.
    if (event_lost_) retry_.reset();
    event_lost_ = false;
    event_type_.clear();
    data_.clear();
    return;
  }
  MessageEvent event;
  if (!event_type_.empty()) event.event = std::move(event_type_);
  // Drops the feed after the last line: "a\nb\n" becomes "a\nb".
  data_.pop_back();
  event.data = std::move(data_);
  event.id = last_event_id_;
  event.retry = retry_;
  out.emplace_back(std::move(event));
  // Moved-from strings have unspecified contents, so they are cleared before the next event.
  event_type_.clear();
  data_.clear();
  retry_.reset();
}

}  // namespace quorl::http_client::sse
