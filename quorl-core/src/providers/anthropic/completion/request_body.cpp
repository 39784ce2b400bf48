/*
 * Builds the Messages body as a JSON value. `build_request_body` settles the token limit, puts the
 * documents message ahead of the history, splits off the system texts, converts the remaining
 * messages and then places the cache marks. `body_around_messages` adds the members around the
 * messages; it stands apart because the model also calls it with placeholders for texts it has
 * already written. Parts of the request are moved out as they are used, so a request passed
 * through here cannot be built a second time.
 */
#include "providers/anthropic/completion/request_body.hpp"

#include <nlohmann/json.hpp>

#include "json/json_utils.hpp"
#include "json/node.hpp"

namespace quorl::providers::anthropic::completion {
namespace {

// Wraps one member as an object so that it can go through `merge_inplace` like the larger parts.
json::Value one_key(std::string_view key, json::Value value) {
  json::Value out = json::Value::object();
  out[std::string(key)] = std::move(value);
  return out;
}

}  // namespace

std::pair<std::vector<SystemContent>, std::vector<neutral::Message>>
split_system_messages_from_history(std::vector<neutral::Message> messages) {
  std::pair<std::vector<SystemContent>, std::vector<neutral::Message>> out;
  for (auto& message : messages) {
    if (auto* system = std::get_if<neutral::Message::System>(&message.value)) {
      if (!system->content.empty()) {
        out.first.push_back(SystemContent{std::move(system->content), std::nullopt});
      }
      continue;
    }
    out.second.push_back(std::move(message));
  }
  return out;
}

void clear_cache_marks(Message& message) {
  for (auto& block : message.content) {
    // A kind of block that cannot carry a mark gives a null pointer and is passed over.
    if (auto* mark = block.cache_control()) mark->reset();
  }
}

void mark_last_block(Message& message) {
  auto& content = message.content;
  // The content is a first block plus a possibly empty rest: with one block the last is `first()`,
  // with three it is the second element of `rest()`.
  Content& last = content.rest().empty() ? content.first() : content.rest().back();
  // When the last block cannot carry a mark, none is set; the search does not go back to an
  // earlier block.
  if (auto* mark = last.cache_control()) *mark = CacheControl{};
}

void apply_cache_control(std::vector<SystemContent>& system, std::vector<Message>& messages) {
  if (!system.empty()) system.back().cache_control = CacheControl{};
  // Clearing has to come before marking, or the new mark on the last message would be wiped as
  // well.
  for (auto& message : messages) clear_cache_marks(message);
  if (!messages.empty()) mark_last_block(messages.back());
}

tl::expected<std::vector<json::Value>, neutral::CompletionError>
extract_tools_from_additional_params(json::Value& params) {
  // The member is gone from `params` even when the type check below fails.
  auto tools = json::remove_swap(params, "tools");
  if (!tools) return std::vector<json::Value>();
  if (!tools->is_array()) {
    return tl::unexpected(neutral::CompletionError::request(
        "Invalid Anthropic `additional_params.tools` payload: " +
        json::Node(*tools).invalid_type("a sequence").to_string()));
  }
  return std::vector<json::Value>(tools->begin(), tools->end());
}

tl::expected<std::uint64_t, neutral::CompletionError> max_tokens_for(
    const BodySettings& settings, const neutral::CompletionRequest& request) {
  // Presence decides, not the value: a request limit of 0 is taken as given and does not fall
  // through to the settings.
  std::optional<std::uint64_t> max_tokens =
      request.max_tokens ? request.max_tokens : settings.default_max_tokens;
  if (!max_tokens) {
    return tl::unexpected(
        neutral::CompletionError::request("`max_tokens` must be set for Anthropic"));
  }
  return *max_tokens;
}

tl::expected<json::Value, neutral::CompletionError> build_request_body(
    const BodySettings& settings, neutral::CompletionRequest request) {
  // Checked before anything is moved or converted, so a missing limit is the error reported even
  // when a message could not be converted either.
  auto max_tokens = max_tokens_for(settings, request);
  if (!max_tokens) return tl::unexpected(std::move(max_tokens.error()));
  std::string model = request.model_override ? std::move(*request.model_override) : settings.model;

  std::vector<neutral::Message> history;
  // The documents go in front of the history and through the same split and folding, so a user
  // message that opens the history joins them in one turn.
  if (auto documents = request.normalized_documents()) history.push_back(std::move(*documents));
  for (auto& message : std::move(request.chat_history).into_vec()) {
    history.push_back(std::move(message));
  }
  auto [split_system, rest] = split_system_messages_from_history(std::move(history));

  std::vector<Message> messages;
  messages.reserve(rest.size());
  for (auto& message : rest) {
    auto converted = Message::try_from(std::move(message));
    if (!converted) return tl::unexpected(neutral::CompletionError(converted.error()));
    // User turns that follow each other become one: every tool result of a turn goes in the
    // message right after the calls.
    if (!messages.empty() && converted->role == Role::User && messages.back().role == Role::User) {
      // Appending to `rest()` keeps the order: a turn [a] followed by a turn [b, c] becomes one
      // message [a, b, c].
      auto& blocks = messages.back().content.rest();
      blocks.push_back(std::move(converted->content.first()));
      for (auto& block : converted->content.rest()) blocks.push_back(std::move(block));
      continue;
    }
    messages.push_back(std::move(*converted));
  }

  std::vector<SystemContent> system;
  if (request.preamble && !request.preamble->empty()) {
    system.push_back(SystemContent{std::move(*request.preamble), std::nullopt});
  }
  for (auto& block : split_system) system.push_back(std::move(block));
  // Marks are placed after the folding, because only then is it settled which block comes last.
  if (settings.prompt_caching) apply_cache_control(system, messages);

  json::Value wire_messages = json::Value::array();
  for (const auto& message : messages) wire_messages.push_back(to_json(message));
  return body_around_messages(settings, request, std::move(model), *max_tokens,
                              system_to_json(system), std::move(wire_messages));
}

json::Value system_to_json(const std::vector<SystemContent>& system) {
  // Null tells `body_around_messages` to leave the "system" member out, where an empty array would
  // be sent.
  if (system.empty()) return json::Value();
  json::Value blocks = json::Value::array();
  for (const auto& block : system) blocks.push_back(to_json(block));
  return blocks;
}

tl::expected<json::Value, neutral::CompletionError> body_around_messages(
    const BodySettings& settings, neutral::CompletionRequest& request, std::string model,
    std::uint64_t max_tokens, json::Value system, json::Value messages,
    std::optional<json::Value> tools) {
  json::Value body = json::Value::object();
  // Room for every member added below, so that adding one never copies the messages.
  json::reserve_members(body, 16);
  // At most nine members are written by this function itself, so the 16 reserved leave seven for
  // new keys from the parameters.
  body["model"] = std::move(model);
  body["messages"] = std::move(messages);
  body["max_tokens"] = max_tokens;
  body["stream"] = true;
  if (settings.automatic_caching) {
    json::merge_inplace(
        body, one_key("cache_control", to_json(CacheControl{settings.automatic_caching_ttl})));
  }
  if (!system.is_null()) json::merge_inplace(body, one_key("system", std::move(system)));
  if (request.temperature) {
    json::merge_inplace(body, one_key("temperature", *request.temperature));
  }

  json::Value params =
      request.additional_params ? std::move(*request.additional_params) : json::Value();
  // Extra tools leave `params` before the final merge; otherwise they would replace the request's
  // tools instead of following them.
  auto extra_tools = extract_tools_from_additional_params(params);
  if (!extra_tools) return tl::unexpected(std::move(extra_tools.error()));
  const bool has_tools = !request.tools.empty() || !extra_tools->empty();
  // A ready `tools` value holds only when no extra tools came. Two request tools and one extra
  // give a new list of three, the extra one last.
  if (!tools || !extra_tools->empty()) {
    tools = json::Value::array();
    for (auto& tool : request.tools) {
      tools->push_back(to_json(ToolDefinition{std::move(tool.name), std::move(tool.description),
                                              std::move(tool.parameters)}));
    }
    for (auto& tool : *extra_tools) tools->push_back(std::move(tool));
  }
  // Without any tool neither member is written, even if the caller passed a `tools` value.
  if (has_tools) {
    json::Value merged = json::Value::object();
    merged["tools"] = std::move(*tools);
    merged["tool_choice"] = to_json(ToolChoice{ToolChoice::Auto{}});
    json::merge_inplace(body, std::move(merged));
  }
  // Merged last so that the caller's keys win: a request temperature of 0.2 and a parameter of 0.7
  // send 0.7. A "tool_choice" among the parameters replaces the automatic one in the same way.
  if (!params.is_null()) json::merge_inplace(body, std::move(params));
  return body;
}

}  // namespace quorl::providers::anthropic::completion
