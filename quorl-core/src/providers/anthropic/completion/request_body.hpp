// The Messages request body for one neutral completion request.
//
// Key order when every part is present: "model", "messages", "max_tokens", "stream" (always
// true), "cache_control", "system", "temperature", "tools", "tool_choice", then the additional
// parameters' new keys. "tool_choice" is always {"type":"auto"} and only there with tools,
// whatever the request asks; the request's output schema is never sent, nor is "thinking"
// unless the additional parameters bring it. An additional parameter named like an earlier key
// replaces that key's value in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "completion/completion_error.hpp"
#include "completion/request.hpp"
#include "json/value.hpp"
#include "providers/anthropic/completion/message.hpp"

namespace quorl::providers::anthropic::completion {

// What a model handle puts into every body. Handles made by `make` leave caching off.
struct BodySettings {
  std::string model;
  std::optional<std::uint64_t> default_max_tokens;
  bool prompt_caching = false;     // marks on the last system block and the last message block
  bool automatic_caching = false;  // a top-level "cache_control"
  std::optional<CacheTtl> automatic_caching_ttl;
};

// Non-empty system texts become system blocks in order; every other message goes to the second
// list unchanged. Texts are not trimmed.
std::pair<std::vector<SystemContent>, std::vector<neutral::Message>>
split_system_messages_from_history(std::vector<neutral::Message> messages);

// Marks the last system block; removes every mark from the messages' blocks, then marks the
// last block of the last message when it is a kind that can carry one.
void apply_cache_control(std::vector<SystemContent>& system, std::vector<Message>& messages);

// Takes "tools" out of an object of additional parameters (the last member moves into its
// slot) and returns its elements. Not an object, or no "tools": an empty list. A "tools" that
// is not an array fails with RequestError "Invalid Anthropic `additional_params.tools`
// payload: ...".
tl::expected<std::vector<json::Value>, neutral::CompletionError>
extract_tools_from_additional_params(json::Value& params);

// The body, or the first failure: RequestError "`max_tokens` must be set for Anthropic" when
// neither the request nor the settings give a limit, a message conversion error, or the tools
// payload error.
tl::expected<json::Value, neutral::CompletionError> build_request_body(
    const BodySettings& settings, neutral::CompletionRequest request);

}  // namespace quorl::providers::anthropic::completion
