#pragma once

// How a provider's answer ended badly, in one shape for every wire, so that a caller deciding
// on a retry judges the kind of failure and the status the service named, never a message text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/http_error.hpp"
#include "json/value.hpp"

namespace quorl::completion {

struct ProviderFailure {
  enum class Kind {
    Transport,     // no answer came: the connection failed, timed out or was refused, or a
                   // page of something in the service's place came with a success status
    Handshake,     // the connection was made but its TLS handshake failed or timed out
    Status,        // the service answered with an error status
    ServiceError,  // the service sent its own error object instead of, or inside, the answer
    CutShort,      // the body ended before the answer finished, or the answer lost a part
                   // the reader could not read
    Stopped,       // the service ended the answer itself for a reason that makes it no answer
    Other,         // anything else (an unreadable request, a malformed response)
  };
  Kind kind = Kind::Other;
  // The HTTP status, or the numeric code the service's error object names.
  std::optional<std::uint16_t> status;
  // The service's error type ("overloaded_error", "invalid_request_error", "tokens").
  std::string type;
  // The service's error code or status name ("rate_limit_exceeded", "UNAVAILABLE"). A service
  // may name both a type and a code; each counts.
  std::string code;
  // The Retry-After header as sent, empty when absent.
  std::string retry_after;
  // The service's own retry hint (a RetryInfo delay, a "retry_after_seconds" member).
  std::optional<std::chrono::milliseconds> retry_hint;
  // The message of the service's error object, when it sent one (the object's "message", or a
  // bare error string). Never a body that is no error object: a page may echo the request.
  std::string message;

  static ProviderFailure of(Kind kind, std::optional<std::uint16_t> status = std::nullopt,
                            std::string type = {}) {
    ProviderFailure failure;
    failure.kind = kind;
    failure.status = status;
    failure.type = std::move(type);
    return failure;
  }
};

// The failure an HTTP-layer error stands for. An error body that is a JSON error object gives its
// code, type and retry hint.
ProviderFailure failure_of(const http_client::Error& error);

// The failure a service's error object stands for, as the wires write it:
// {"code","status","message","details"} (a numeric code), {"type","message"},
// {"code","type","message","param","retry_after_seconds"} (a text code).
ProviderFailure service_failure(const json::Value& error);

// Whether a stream's data text that could not be read may have carried part of the answer: an
// object with the wire's `key` ("choices", "candidates"), or text that begins as an object but
// does not read as one. JSON without that key (a keep-alive, a router's own record) and words
// such as "ping" carry none.
bool may_carry_answer(std::string_view data, std::string_view key);

// The service's error object in a body (`{"error":{...}}`), when the body is one.
std::optional<json::Value> error_object_of(std::string_view body);

// The message of a service's error object, or its compact text when it has none.
std::string error_message(const json::Value& error);

}  // namespace quorl::completion
