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

// Removes every cache mark from the message's blocks.
void clear_cache_marks(Message& message);
// Marks the message's last block when it is a kind that can carry a mark.
void mark_last_block(Message& message);

// Marks the last system block; removes every mark from the messages' blocks, then marks the
// last block of the last message when it is a kind that can carry one.
void apply_cache_control(std::vector<SystemContent>& system, std::vector<Message>& messages);

// Takes "tools" out of an object of additional parameters (the last member moves into its
// slot) and returns its elements. Not an object, or no "tools": an empty list. A "tools" that
// is not an array fails with RequestError "Invalid Anthropic `additional_params.tools`
// payload: ...".
tl::expected<std::vector<json::Value>, neutral::CompletionError>
extract_tools_from_additional_params(json::Value& params);

// The request's output-token limit, else the settings' default; RequestError "`max_tokens` must
// be set for Anthropic" when neither gives one.
tl::expected<std::uint64_t, neutral::CompletionError> max_tokens_for(
    const BodySettings& settings, const neutral::CompletionRequest& request);

// The body, or the first failure: RequestError "`max_tokens` must be set for Anthropic" when
// neither the request nor the settings give a limit, a message conversion error, or the tools
// payload error.
tl::expected<json::Value, neutral::CompletionError> build_request_body(
    const BodySettings& settings, neutral::CompletionRequest request);

// The JSON array of the system blocks, null when there are none.
json::Value system_to_json(const std::vector<SystemContent>& system);

// The body build_request_body writes once the history is converted: `system` the value of the
// system member (already marked, null for none), `messages` the JSON array of the messages.
// `tools`, when given and the parameters hold no extra tools, is the tools member's value in
// place of the one written from the request's tools. Takes the tools and parameters of
// `request`; fails only with the tools payload error.
tl::expected<json::Value, neutral::CompletionError> body_around_messages(
    const BodySettings& settings, neutral::CompletionRequest& request, std::string model,
    std::uint64_t max_tokens, json::Value system, json::Value messages,
    std::optional<json::Value> tools = std::nullopt);

}  // namespace quorl::providers::anthropic::completion
