#include "http_client/sse/event_stream_parser.hpp"

#include <cstdint>
#include <limits>

namespace quorl::http_client::sse {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Digits only, as milliseconds; saturates instead of overflowing.
std::optional<std::chrono::nanoseconds> parse_retry(std::string_view value) {
  if (value.empty()) return std::nullopt;
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  std::uint64_t ms = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (ms <= kMaxMs) ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

EventStreamParser::EventStreamParser(std::string last_event_id)
    : last_event_id_(std::move(last_event_id)) {}

void EventStreamParser::feed(std::string_view bytes, std::vector<ParsedItem>& out) {
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      process_line(line_, out);
      line_.clear();
    } else {
      line_.push_back(c);
    }
  }
}

void EventStreamParser::process_line(std::string_view line, std::vector<ParsedItem>& out) {
  if (at_start_) {
    at_start_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  if (!valid_utf8(line)) {
    out.emplace_back(DecodeError{"invalid utf-8 sequence in event stream line"});
    return;
  }
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;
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
    data_.push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_ = value;
  } else if (field == "retry") {
    if (auto retry = parse_retry(value)) retry_ = retry;
  }
}

void EventStreamParser::dispatch(std::vector<ParsedItem>& out) {
  if (data_.empty()) {
    event_type_.clear();
    return;
  }
  MessageEvent event;
  if (!event_type_.empty()) event.event = std::move(event_type_);
  data_.pop_back();
  event.data = std::move(data_);
  event.id = last_event_id_;
  event.retry = retry_;
  out.emplace_back(std::move(event));
  event_type_.clear();
  data_.clear();
  retry_.reset();
}

}  // namespace quorl::http_client::sse
