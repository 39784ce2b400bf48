/*
 * Reduces the ways a provider call can fail to one ProviderFailure. `failure_of` takes an
 * HTTP-layer error, looks in its body for an error object with `error_object_of`, and lets
 * `service_failure` fill in the code, type, message and retry hint. What the HTTP layer itself
 * knows is then written over that. Members of an unexpected type are treated as absent, so an odd
 * error object gives a failure with fewer fields set.
 */
#include "completion/provider_failure.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "json/parse.hpp"

namespace quorl::completion {
namespace {

// A missing member and one that is not a string both come back empty, so callers need to test only
// for that.
std::string text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "30s", "1.5s": a protobuf duration as the JSON mapping writes it.
std::optional<std::chrono::milliseconds> duration_text(std::string_view text) {
  if (!text.ends_with('s')) return std::nullopt;
  text.remove_suffix(1);
  double seconds = 0;
  try {
    std::size_t used = 0;
    seconds = std::stod(std::string(text), &used);
    // `std::stod` stops at the first character it cannot use, so a shorter count means text is
    // left over: "5ms" loses its "s", "5m" uses one character of two, and the text is refused.
    if (used != text.size()) return std::nullopt;
  } catch (const std::exception&) {
    // `std::stod` throws when there is no number, as for a lone "s", and when the number is out of
    // range for a double.
    return std::nullopt;
  }
  // `std::stod` also reads "inf" and "nan", hence the finiteness test. The upper bound is one day
  // in seconds and keeps the cast below in range.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 86400) return std::nullopt;
  // Rounded up, so the wait is not shorter than the one asked for: "1.5s" gives 1500 ms and
  // "0.0001s" gives 1 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// A number directly in the error wins over the details, and "retry_after_seconds" over
// "retry_after". A value outside 0 to 86400 is passed over and the search goes on; among the
// details the first readable delay is taken.
std::optional<std::chrono::milliseconds> retry_hint_of(const json::Value& error) {
  for (const char* key : {"retry_after_seconds", "retry_after"}) {
    auto it = error.find(key);
    if (it != error.end() && it->is_number() && it->get<double>() >= 0 &&
        it->get<double>() <= 86400) {
      return std::chrono::milliseconds(
          static_cast<std::int64_t>(std::ceil(it->get<double>() * 1000)));
    }
  }
  auto details = error.find("details");
  if (details == error.end() || !details->is_array()) return std::nullopt;
  for (const auto& detail : *details) {
    if (!detail.is_object()) continue;
    if (auto delay = duration_text(text_member(detail, "retryDelay"))) return delay;
  }
  return std::nullopt;
}

}  // namespace

ProviderFailure service_failure(const json::Value& error) {
  ProviderFailure failure = ProviderFailure::of(ProviderFailure::Kind::ServiceError);
  if (error.is_string() || error.is_object()) failure.message = error_message(error);
  if (!error.is_object()) return failure;
  // A numeric code becomes the status and a text code stays a code. With {"code": 503, "status":
  // "UNAVAILABLE"} the status is 503, and `code`, still empty, takes the name further down. The
  // range test also keeps the narrowing cast from changing the number.
  if (auto code = error.find("code"); code != error.end()) {
    if (code->is_number_integer() && code->get<std::int64_t>() >= 100 &&
        code->get<std::int64_t>() <= 599) {
      failure.status = static_cast<std::uint16_t>(code->get<std::int64_t>());
    } else if (code->is_string()) {
      failure.code = code->get<std::string>();
    }
  }
  failure.type = text_member(error, "type");
  // Gemini's canonical status name is the code of its numeric one.
  if (failure.code.empty()) failure.code = text_member(error, "status");
  failure.retry_hint = retry_hint_of(error);
  return failure;
}

bool may_carry_answer(std::string_view data, std::string_view key) {
  // When the text parses, the key alone decides. Only unparsable text goes on to the check of its
  // first character, where a cut-off `{"choices":[` counts and `ping` does not.
  if (auto value = json::parse(data))
    return value->is_object() && value->contains(std::string(key));
  const auto start = data.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && data[start] == '{';
}

std::optional<json::Value> error_object_of(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto error = value->find("error");
  // A null "error" member counts as no error at all.
  if (error == value->end() || error->is_null()) return std::nullopt;
  json::Value out = *error;
  // A hint beside the error object counts as the error's own.
  if (out.is_object() && !out.contains("retry_after_seconds")) {
    if (auto hint = value->find("retry_after_seconds"); hint != value->end()) {
      out["retry_after_seconds"] = *hint;
    }
  }
  return out;
}

std::string error_message(const json::Value& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    // An empty message is treated like a missing one, so the caller gets the whole object's text
    // instead.
    if (std::string message = text_member(error, "message"); !message.empty()) return message;
  }
  return json::dump(error);
}

ProviderFailure failure_of(const http_client::Error& error) {
  using E = http_client::Error;
  ProviderFailure failure;
  if (const auto* status = error.get<E::InvalidStatusCodeWithMessage>()) {
    // This replaces the whole failure, so it must come before the assignments below, or they would
    // be lost. In that order the real HTTP status wins over a number named in the body.
    if (auto object = error_object_of(status->message)) failure = service_failure(*object);
    failure.kind = ProviderFailure::Kind::Status;
    failure.status = status->status.code;
    failure.retry_after = status->retry_after;
  } else if (const auto* bare = error.get<E::InvalidStatusCode>()) {
    failure.kind = ProviderFailure::Kind::Status;
    failure.status = bare->status.code;
  } else if (const auto* type = error.get<E::InvalidContentType>()) {
    // A service that answers an error as a plain JSON object: the object names the failure. An
    // answer with nothing in it, whatever its label, is an answer cut short; any other body in
    // the service's place means the service was not reached, as a proxy's 502 does.
    if (auto object = error_object_of(type->body)) {
      failure = service_failure(*object);
    } else if (type->empty_body) {
      failure.kind = ProviderFailure::Kind::CutShort;
    } else if (type->foreign_body) {
      failure.kind = ProviderFailure::Kind::Transport;
    }
  } else if (const auto* instance = error.get<E::Instance>()) {
    // `lasting` is tested first, so a lasting handshake failure is reported as Other and not as
    // Handshake.
    failure.kind = instance->lasting     ? ProviderFailure::Kind::Other
                   : instance->handshake ? ProviderFailure::Kind::Handshake
                                         : ProviderFailure::Kind::Transport;
  } else if (error.get<E::StreamEnded>() != nullptr) {
    failure.kind = ProviderFailure::Kind::CutShort;
  }
  // An error that matches no branch keeps the default kind, Other.
  return failure;
}

}  // namespace quorl::completion
