#pragma once

#include <string>
#include <variant>

#include "completion/message.hpp"
#include "http_client/http_error.hpp"
#include "json/error.hpp"

namespace quorl::completion {

// What any model call can fail with: building the provider request, sending it, reading the
// answer or the stream. Display texts are "<Kind>: " followed by the wrapped value's text.
class CompletionError {
 public:
  struct HttpError {
    http_client::Error error;
  };
  struct JsonError {
    std::string message;
  };
  struct UrlError {
    std::string message;
  };
  // A boxed foreign error, kept as its display and debug texts.
  struct RequestError {
    std::string message;
    std::string debug;
  };
  struct ResponseError {
    std::string message;
  };
  struct ProviderError {
    std::string message;
  };
  using Kind =
      std::variant<HttpError, JsonError, UrlError, RequestError, ResponseError, ProviderError>;

  CompletionError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: kinds convert implicitly
  CompletionError(http_client::Error error) : kind_(HttpError{std::move(error)}) {}  // NOLINT
  CompletionError(const json::Error& error)  // NOLINT
      : kind_(JsonError{error.to_string()}) {}
  // RequestError holding the conversion error: "RequestError: Message conversion error: ...".
  CompletionError(const MessageError& error)  // NOLINT
      : kind_(RequestError{error.to_string(), error.debug()}) {}

  static CompletionError provider(std::string message) {
    return CompletionError(ProviderError{std::move(message)});
  }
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

  std::string to_string() const;  // "HttpError: ...", "ProviderError: ...", ...
  std::string debug() const;      // "ProviderError(\"...\")", ...

 private:
  Kind kind_;
};

}  // namespace quorl::completion
