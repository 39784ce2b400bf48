// The Responses response object and its output items, as read from the stream's events.
//
// Reading is strict: "required" keys fail the record when missing or null, optional ones read as
// absent when missing or null, unknown keys are skipped, a key given twice fails, enumerations
// take only their exact spellings, unsigned counts must be non-negative integers. A failure
// anywhere fails the whole record. The response object keeps the keys it does not name for its
// additional parameters; an output item of a kind not listed here reads as `Unknown`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "completion/request.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "providers/openai/responses_api/additional_parameters.hpp"
#include "providers/openai/responses_api/items.hpp"

namespace quorl::providers::openai::responses_api {

enum class ResponseObject { Response };
constexpr auto json_variants(const ResponseObject*) {
  return json::variants(std::pair{"response", ResponseObject::Response});
}

enum class ResponseStatus { InProgress, Completed, Failed, Cancelled, Queued, Incomplete };
constexpr auto json_variants(const ResponseStatus*) {
  return json::variants(std::pair{"in_progress", ResponseStatus::InProgress},
                        std::pair{"completed", ResponseStatus::Completed},
                        std::pair{"failed", ResponseStatus::Failed},
                        std::pair{"cancelled", ResponseStatus::Cancelled},
                        std::pair{"queued", ResponseStatus::Queued},
                        std::pair{"incomplete", ResponseStatus::Incomplete});
}

enum class OutputRole { Assistant };
constexpr auto json_variants(const OutputRole*) {
  return json::variants(std::pair{"assistant", OutputRole::Assistant});
}

struct ResponseError {
  std::string code;
  std::string message;
  friend bool operator==(const ResponseError&, const ResponseError&) = default;
};
constexpr auto json_fields(const ResponseError*) {
  return json::record("ResponseError", json::field("code", &ResponseError::code),
                      json::field("message", &ResponseError::message));
}

struct IncompleteDetailsReason {
  std::string reason;
  friend bool operator==(const IncompleteDetailsReason&, const IncompleteDetailsReason&) = default;
};
constexpr auto json_fields(const IncompleteDetailsReason*) {
  return json::record("IncompleteDetailsReason",
                      json::field("reason", &IncompleteDetailsReason::reason));
}

struct InputTokensDetails {
  std::uint64_t cached_tokens = 0;
  friend bool operator==(const InputTokensDetails&, const InputTokensDetails&) = default;
};
constexpr auto json_fields(const InputTokensDetails*) {
  return json::record("InputTokensDetails",
                      json::field("cached_tokens", &InputTokensDetails::cached_tokens));
}

struct OutputTokensDetails {
  std::uint64_t reasoning_tokens = 0;
  friend bool operator==(const OutputTokensDetails&, const OutputTokensDetails&) = default;
};
constexpr auto json_fields(const OutputTokensDetails*) {
  return json::record("OutputTokensDetails",
                      json::field("reasoning_tokens", &OutputTokensDetails::reasoning_tokens));
}

struct ResponsesUsage {
  std::uint64_t input_tokens = 0;
  std::optional<InputTokensDetails> input_tokens_details;
  std::uint64_t output_tokens = 0;
  OutputTokensDetails output_tokens_details;
  std::uint64_t total_tokens = 0;

  // input, output and total as given; cached input from the details (0 without them); no
  // cache creation. Reasoning tokens are not carried over.
  quorl::completion::TokenUsage token_usage() const;
  friend bool operator==(const ResponsesUsage&, const ResponsesUsage&) = default;
};
constexpr auto json_fields(const ResponsesUsage*) {
  return json::record("ResponsesUsage", json::field("input_tokens", &ResponsesUsage::input_tokens),
                      json::field("input_tokens_details", &ResponsesUsage::input_tokens_details),
                      json::field("output_tokens", &ResponsesUsage::output_tokens),
                      json::field("output_tokens_details", &ResponsesUsage::output_tokens_details),
                      json::field("total_tokens", &ResponsesUsage::total_tokens));
}

struct OutputMessage {
  std::string id;
  OutputRole role = OutputRole::Assistant;
  ResponseStatus status = ResponseStatus::Completed;
  std::vector<AssistantContent> content;
  friend bool operator==(const OutputMessage&, const OutputMessage&) = default;
};
constexpr auto json_fields(const OutputMessage*) {
  return json::record("OutputMessage", json::field("id", &OutputMessage::id),
                      json::field("role", &OutputMessage::role),
                      json::field("status", &OutputMessage::status),
                      json::field("content", &OutputMessage::content));
}

// A reasoning output item.
struct OutputReasoning {
  std::string id;
  std::vector<ReasoningSummary> summary;
  std::optional<std::string> encrypted_content;
  std::optional<ToolStatus> status;
  friend bool operator==(const OutputReasoning&, const OutputReasoning&) = default;
};
constexpr auto json_fields(const OutputReasoning*) {
  return json::record("Reasoning", json::field("id", &OutputReasoning::id),
                      json::field("summary", &OutputReasoning::summary),
                      json::field("encrypted_content", &OutputReasoning::encrypted_content),
                      json::field("status", &OutputReasoning::status));
}

// One output item, chosen by its "type" wherever it stands: "message", "function_call",
// "reasoning", or any other string (`Unknown`, nothing else read). No "type" fails.
struct Output {
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<OutputMessage, OutputFunctionCall, OutputReasoning, Unknown> value;
  friend bool operator==(const Output&, const Output&) = default;
};

struct CompletionResponse {
  std::string id;
  ResponseObject object = ResponseObject::Response;
  std::uint64_t created_at = 0;
  ResponseStatus status = ResponseStatus::Completed;
  std::optional<ResponseError> error;
  std::optional<IncompleteDetailsReason> incomplete_details;
  std::optional<std::string> instructions;
  std::optional<std::uint64_t> max_output_tokens;
  std::string model;
  std::optional<ResponsesUsage> usage;
  std::vector<Output> output;
  std::vector<ResponsesToolDefinition> tools;  // missing: empty; null fails
  AdditionalParameters additional_parameters;  // from the keys the others do not name
  friend bool operator==(const CompletionResponse&, const CompletionResponse&) = default;
};

}  // namespace quorl::providers::openai::responses_api

namespace quorl::json {

template <>
struct Reader<providers::openai::responses_api::Output> {
  static Result<providers::openai::responses_api::Output> read(const Node& node);
};
template <>
struct Reader<providers::openai::responses_api::CompletionResponse> {
  static Result<providers::openai::responses_api::CompletionResponse> read(const Node& node);
};

}  // namespace quorl::json
