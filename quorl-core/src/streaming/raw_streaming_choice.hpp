#pragma once

// What a provider stream yields, and the pull interface through which it yields it.
//
// A provider client implements RawStream over its wire protocol: each next() blocks until
// the next neutral item (text piece, tool call, reasoning, final response, message id), a
// CompletionError, or the end (nullopt). The transfer runs on the calling thread inside
// next(); a consumer that stops pulling stops reading. When `stop` is requested, next()
// returns promptly with the end or an error; the aggregate then ends quietly.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "completion/completion_error.hpp"
#include "completion/message.hpp"
#include "completion/request.hpp"

namespace quorl::streaming {

// A provider's final response record (usage and the like), shared read-only. Providers
// derive their own record from GetTokenUsage; consumers may cast back to it.
using FinalResponse = std::shared_ptr<const completion::GetTokenUsage>;

// This system's own id for a tool call: 21 characters from "_-0-9a-zA-Z", fresh randomness
// from the operating system for every id. Never sent to a provider.
std::string new_internal_call_id();

// A tool call as a provider stream assembles it.
struct RawStreamingToolCall {
  std::string id;                // the provider's id; empty until received
  std::string internal_call_id;  // ties the call's deltas to the complete call
  std::optional<std::string> call_id;
  std::string name;             // empty until received
  completion::Value arguments;  // null while none have been parsed
  std::optional<std::string> signature;
  std::optional<completion::Value> additional_params;

  static RawStreamingToolCall new_(std::string id, std::string name, completion::Value arguments);
  static RawStreamingToolCall empty();
  RawStreamingToolCall with_signature(std::optional<std::string> signature) &&;
  // Drops the internal id.
  completion::ToolCall into_tool_call() &&;
};

struct ToolCallDeltaPart {
  struct Name {
    std::string name;
  };
  struct ArgumentsChunk {
    std::string chunk;  // a piece of the arguments text as received
  };
  std::variant<Name, ArgumentsChunk> value;
};

struct RawStreamingChoice {
  struct Text {
    std::string text;
  };
  struct ToolCall {
    RawStreamingToolCall call;
  };
  struct ToolCallDelta {
    std::string id;
    std::string internal_call_id;
    ToolCallDeltaPart content;
  };
  // A whole reasoning block of any kind (text with signature, summary, encrypted, redacted);
  // blocks that must go back to the provider unchanged travel here.
  struct Reasoning {
    std::optional<std::string> id;
    completion::ReasoningContent content;
    static Reasoning text(std::optional<std::string> id, std::string text,
                          std::optional<std::string> signature);
  };
  struct ReasoningDelta {
    std::optional<std::string> id;
    std::string reasoning;
  };
  struct FinalResponse {
    streaming::FinalResponse response;
  };
  struct MessageId {
    std::string id;
  };
  std::variant<Text, ToolCall, ToolCallDelta, Reasoning, ReasoningDelta, FinalResponse, MessageId>
      value;
};

using RawItem = tl::expected<RawStreamingChoice, completion::CompletionError>;

// A provider's raw stream. Used from one thread at a time.
class RawStream {
 public:
  virtual ~RawStream() = default;
  // Blocks until the next item or error; nullopt at the end. Not called again after the end.
  virtual std::optional<RawItem> next(std::stop_token stop) = 0;
};

// What the aggregate passes on to its consumer.
struct StreamedAssistantContent {
  struct Text {
    std::string text;
  };
  struct ToolCall {
    completion::ToolCall tool_call;
    std::string internal_call_id;
  };
  using ToolCallDelta = RawStreamingChoice::ToolCallDelta;
  struct Reasoning {
    completion::Reasoning reasoning;
  };
  using ReasoningDelta = RawStreamingChoice::ReasoningDelta;
  struct Final {
    FinalResponse response;
  };
  std::variant<Text, ToolCall, ToolCallDelta, Reasoning, ReasoningDelta, Final> value;
};

}  // namespace quorl::streaming
