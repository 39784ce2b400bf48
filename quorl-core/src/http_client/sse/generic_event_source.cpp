#include "http_client/sse/generic_event_source.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "json/parse.hpp"
#include "text/ascii.hpp"

namespace quorl::http_client::sse {
namespace {

bool is_token_char(char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != kSymbols.npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// type "/" subtype [";" parameter]*, each parameter a token "=" (token or quoted text).
// Returns whether it is an event stream; nullopt when it does not parse.
std::optional<bool> is_event_stream(std::string_view value) {
  std::string_view rest = trim(value);
  std::string_view type = take_token(rest);
  if (type.empty() || !rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  std::string_view subtype = take_token(rest);
  if (subtype.empty()) return std::nullopt;
  rest = trim(rest);
  while (!rest.empty()) {
    if (!rest.starts_with(';')) return std::nullopt;
    rest = trim(rest.substr(1));
    if (rest.empty()) break;
    if (take_token(rest).empty() || !rest.starts_with('=')) return std::nullopt;
    rest.remove_prefix(1);
    if (rest.starts_with('"')) {
      std::size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
      if (i >= rest.size()) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else if (take_token(rest).empty()) {
      return std::nullopt;
    }
    rest = trim(rest);
  }
  std::string_view essence = subtype.substr(0, subtype.find('+'));
  return quorl::text::equals_ignoring_ascii_case(type, "text") &&
         quorl::text::equals_ignoring_ascii_case(essence, "event-stream");
}

}  // namespace

Request connection_request(const Request& request,
                           const std::optional<std::string>& last_event_id) {
  Request copy = request;
  if (!copy.headers.contains("accept")) copy.headers.append("accept", "text/event-stream");
  if (last_event_id && is_valid_header_value(*last_event_id)) {
    copy.headers.insert("last-event-id", *last_event_id);
  }
  copy.headers.insert("content-type", "application/json");
  return copy;
}

tl::expected<StreamingResponse, Error> check_response(StreamingResponse response,
                                                      bool allow_missing_content_type,
                                                      std::stop_token stop) {
  if (response.status != 200)
    return tl::unexpected(Error(Error::InvalidStatusCode{StatusCode{response.status}}));
  auto content_type = response.headers.get("content-type");
  if (!content_type && allow_missing_content_type) return response;
  const bool printable =
      content_type && std::all_of(content_type->begin(), content_type->end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
      });
  if (printable && is_event_stream(*content_type).value_or(false)) return response;
  // The body is the only account of what went wrong: an empty one is an answer that never
  // came, whatever its label; a service may answer a failure as its JSON error object with a
  // success status; and any other body (a proxy's page, or JSON that is no error object, such as
  // `502`, `null` or `{}`) came from something in the service's place. So a short body is read;
  // a longer one is no such account and is dropped.
  constexpr std::size_t kKeptBody = 64 * 1024;
  std::string body;
  bool ended = response.body == nullptr;
  while (response.body && body.size() <= kKeptBody) {
    auto piece = response.body->next(stop);
    if (!piece) {
      ended = true;
      break;
    }
    if (!*piece) break;
    body += **piece;
  }
  const bool json_label =
      content_type && text::ascii_lowercase(*content_type).find("json") != std::string::npos;
  Error::InvalidContentType refused{
      std::string(content_type.value_or(std::string_view())), {}, ended && body.empty()};
  if (refused.empty_body) return tl::unexpected(Error(std::move(refused)));
  const bool whole = ended && body.size() <= kKeptBody;
  std::optional<json::Value> value;
  if (whole) {
    if (auto parsed = json::parse(body)) value = std::move(*parsed);
  }
  // {"error": ...}: how the providers' services write a failure.
  const bool error_object =
      value && value->is_object() && value->contains("error") && !value->at("error").is_null();
  // A body too long to read whole is judged by its label.
  refused.foreign_body = whole ? !error_object : !json_label;
  if (json_label && error_object) refused.body = std::move(body);
  return tl::unexpected(Error(std::move(refused)));
}

GenericEventSource::GenericEventSource(std::shared_ptr<const HttpClientExt> client, Request request,
                                       std::shared_ptr<const Timer> timer)
    : client_(std::move(client)), request_(std::move(request)), timer_(std::move(timer)) {}

void GenericEventSource::close() {
  body_.reset();
  parsed_.clear();
  state_ = State::kClosed;
}

SseItem GenericEventSource::connection_failed(Error error, const std::stop_token& stop) {
  body_.reset();
  parsed_.clear();
  // A consumer that asked to stop gets the error but no further attempt.
  auto delay = stop.stop_requested() ? std::nullopt : retry_policy_.retry(retry_record_);
  if (!delay) {
    close();
  } else {
    retry_record_ = retry::RetryRecord{retry_record_ ? retry_record_->count + 1 : 1, *delay};
    reconnect_at_ = saturating_deadline(timer_->now(), *delay);
    state_ = State::kWaitingToReconnect;
  }
  return tl::unexpected(std::move(error));
}

std::optional<SseItem> GenericEventSource::next(
    std::stop_token stop, std::optional<Timer::Clock::time_point> give_up_at) {
  for (;;) {
    switch (state_) {
      case State::kClosed:
        return std::nullopt;

      case State::kWaitingToReconnect:
        if (!timer_->sleep_until(reconnect_at_, stop)) {
          close();
          return std::nullopt;
        }
        state_ = State::kReconnecting;
        break;

      case State::kConnecting:
      case State::kReconnecting: {
        auto response = client_->send_streaming(connection_request(request_, last_event_id_), stop);
        if (!response) return connection_failed(std::move(response.error()), stop);
        auto checked = check_response(std::move(*response), allow_missing_content_type_, stop);
        if (!checked) {
          close();
          return tl::unexpected(std::move(checked.error()));
        }
        body_ = std::move(checked->body);
        last_read_taken_ = false;
        parser_ = EventStreamParser(last_event_id_.value_or(""));
        parsed_.clear();
        retry_record_.reset();
        state_ = State::kOpen;
        return SseEvent(Open{});
      }

      case State::kOpen: {
        while (!parsed_.empty()) {
          ParsedItem item = std::move(parsed_.front());
          parsed_.pop_front();
          auto* event = std::get_if<MessageEvent>(&item);
          if (!event) return SseEvent(std::get<DecodeError>(std::move(item)));
          if (!event->id.empty()) last_event_id_ = event->id;
          if (event->retry) retry_policy_.set_reconnection_time(*event->retry);
          return SseEvent(std::move(*event));
        }
        std::optional<tl::expected<std::string, Error>> piece;
        if (give_up_at) {
          // Checked before every read, so a body that never pauses cannot hold it off either.
          // Once it has passed, what has already arrived is still taken, in one read that does
          // not wait: a consumer that was slow to come back loses nothing the server sent in time.
          const auto now = timer_->now();
          if (now < *give_up_at) {
            piece = body_->next_within(stop, *give_up_at - now);
          } else if (!last_read_taken_) {
            last_read_taken_ = true;
            piece = body_->next_within(stop, std::chrono::nanoseconds(0));
          }
        } else {
          piece = body_->next(stop);
        }
        if (!piece) {
          close();
          return std::nullopt;
        }
        if (!*piece) {
          retry_record_.reset();
          return connection_failed(std::move(piece->error()), stop);
        }
        std::vector<ParsedItem> parsed;
        parser_.feed(**piece, parsed);
        for (auto& p : parsed) parsed_.push_back(std::move(p));
        break;
      }
    }
  }
}

}  // namespace quorl::http_client::sse
