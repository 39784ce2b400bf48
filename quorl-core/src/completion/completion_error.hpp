#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "completion/message.hpp"
#include "completion/provider_failure.hpp"
#include "http_client/http_error.hpp"
#include "json/error.hpp"

namespace quorl::completion {

// What any model call can fail with: building the provider request, sending it, reading the
// answer or the stream. Display texts are "<Kind>: " followed by the wrapped value's text.
class CompletionError {
 public:
  struct HttpError {
    static constexpr std::string_view kName = "HttpError";
    http_client::Error error;
  };
  struct JsonError {
    static constexpr std::string_view kName = "JsonError";
    std::string message;
  };
  struct UrlError {
    static constexpr std::string_view kName = "UrlError";
    std::string message;
  };
  // A boxed foreign error, kept as its display and debug texts.
  struct RequestError {
    static constexpr std::string_view kName = "RequestError";
    std::string message;
    std::string debug;
  };
  struct ResponseError {
    static constexpr std::string_view kName = "ResponseError";
    std::string message;
  };
  struct ProviderError {
    static constexpr std::string_view kName = "ProviderError";
    std::string message;
    // What kind of failure the message reports, when the provider client knows it.
    std::optional<ProviderFailure> failure = {};
  };
  using Kind =
      std::variant<HttpError, JsonError, UrlError, RequestError, ResponseError, ProviderError>;

  CompletionError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: kinds convert implicitly
  CompletionError(http_client::Error error) : kind_(HttpError{std::move(error)}) {}  // NOLINT
  CompletionError(const json::Error& error)                                          // NOLINT
      : kind_(JsonError{error.to_string()}) {}
  // RequestError holding the conversion error: "RequestError: Message conversion error: ...".
  CompletionError(const MessageError& error)  // NOLINT
      : kind_(RequestError{error.to_string(), error.debug()}) {}

  static CompletionError provider(std::string message) {
    return CompletionError(ProviderError{std::move(message)});
  }
  // A provider failure of a known kind, displayed as "ProviderError: " and the message.
  static CompletionError failed(std::string message, ProviderFailure failure) {
    return CompletionError(ProviderError{std::move(message), std::move(failure)});
  }
  // The service ended the answer itself for `reason` (a filter, a refusal), so it is no answer:
  // "answer stopped: REASON", then ": " and the service's word on it when it gave one.
  static CompletionError stopped(std::string reason, std::string_view detail = {});
  // The answer lost a part the reader could not read or decode, so it is no answer: "stream
  // chunk could not be read: WHAT", a cut answer, asked again while none of it reached the run.
  static CompletionError lost_part(std::string what);
  // The same for a chunk the JSON reader refused with `error`.
  static CompletionError lost_chunk(const json::Error& error);
  static CompletionError response(std::string message) {
    return CompletionError(ResponseError{std::move(message)});
  }
  // A boxed error given by its text, e.g. "Failed to get tool definitions".
  static CompletionError request(std::string message);

  const Kind& kind() const { return kind_; }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind_);
  }

  // The kind of failure this is: an HTTP error's, or the one a provider client gave; `Other`
  // for any failure that no provider reported.
  ProviderFailure failure() const;

  std::string to_string() const;  // "HttpError: ...", "ProviderError: ...", ...
  std::string debug() const;      // "ProviderError(\"...\")", ...

 private:
  Kind kind_;
};

}  // namespace quorl::completion
