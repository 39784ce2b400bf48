/*
 * Turns two parts of a neutral request into forms a provider can send: documents into one user
 * message, and provider tools into entries of the "tools" array. Both functions return early when
 * there is nothing to convert.
 */
#include "completion/request.hpp"

#include <cstdio>
#include <cstdlib>

#include "json/json_utils.hpp"

namespace quorl::completion {

std::optional<Message> CompletionRequest::normalized_documents() const {
  if (documents.empty()) return std::nullopt;
  std::vector<UserContent> parts;
  parts.reserve(documents.size());
  for (const auto& document : documents) {
    parts.push_back({Document{DocumentSourceKind::string(document.to_string()),
                              DocumentMediaType::TXT, std::nullopt}});
  }
  // `many` fails only on an empty list, which the early return rules out; the abort guards that
  // assumption.
  auto content = OneOrMany<UserContent>::many(std::move(parts));
  if (!content) {
    std::fputs("There will be atleast one document\n", stderr);
    std::abort();
  }
  return Message{Message::User{std::move(*content)}};
}

std::optional<Value> merge_provider_tools_into_additional_params(
    std::optional<Value> params, std::vector<ProviderToolDefinition> provider_tools) {
  if (provider_tools.empty()) return params;
  // Parameters that are neither an object nor a boolean are dropped from here on.
  Value base = Value::object();
  if (params && params->is_object()) {
    base = std::move(*params);
  } else if (params && params->is_boolean()) {
    base["stream"] = *params;
  }
  Value tools = Value::array();
  // Entries already present stay ahead of the new ones, while a "tools" value that is not an array
  // is discarded.
  if (auto kept = json::remove_swap(base, "tools"); kept && kept->is_array()) {
    tools = std::move(*kept);
  }
  for (auto& tool : provider_tools) {
    Value entry = tool.config.is_object() ? std::move(tool.config) : Value::object();
    // Set after the config is taken over, so `kind` replaces any "type" found there.
    entry["type"] = tool.kind;
    tools.push_back(std::move(entry));
  }
  base["tools"] = std::move(tools);
  return base;
}

}  // namespace quorl::completion
