/*
 * Builds the model errors whose texts need composing, and reads any error back as a failure kind,
 * a display text or a debug text. Refused chunks go through lost_part, and it and stopped both end
 * in a ProviderError with a known failure kind.
 */
#include "completion/completion_error.hpp"

#include "completion/error_kind_text.hpp"
#include "json/debug_text.hpp"

namespace quorl::completion {

CompletionError CompletionError::request(std::string message) {
  // Quoted before the message is moved into the error below.
  std::string debug = json::debug_quote(message);
  return CompletionError(RequestError{std::move(message), std::move(debug)});
}

CompletionError CompletionError::stopped(std::string reason, std::string_view detail) {
  // Reason "filter" with detail "blocked" gives "answer stopped: filter: blocked"; without detail
  // it ends after "filter".
  std::string text = "answer stopped: " + reason;
  if (!detail.empty()) text.append(": ").append(detail);
  return failed(std::move(text), ProviderFailure::of(ProviderFailure::Kind::Stopped, std::nullopt,
                                                     std::move(reason)));
}

CompletionError CompletionError::lost_part(std::string what) {
  return failed("stream chunk could not be read: " + std::move(what),
                ProviderFailure::of(ProviderFailure::Kind::CutShort));
}

CompletionError CompletionError::lost_chunk(const json::Error& error) {
  return lost_part(error.to_string());
}

ProviderFailure CompletionError::failure() const {
  if (const auto* http = get<HttpError>()) return failure_of(http->error);
  // An error made by provider() carries no failure and falls through to the default.
  if (const auto* provider = get<ProviderError>(); provider && provider->failure) {
    return *provider->failure;
  }
  return ProviderFailure{};
}

std::string CompletionError::to_string() const {
  return std::visit([](const auto& kind) { return kind_display(kind); }, kind_);
}

std::string CompletionError::debug() const {
  return std::visit([](const auto& kind) { return kind_debug(kind); }, kind_);
}

}  // namespace quorl::completion
