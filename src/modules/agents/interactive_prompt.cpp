/*
 * Builds the JSON payload of an interactive prompt from its event struct. `to_json` writes the
 * event's own fields and has `item_json` turn each question into an object, with enums written as
 * lowercase names. Keys appear in the order they are assigned, since `ordered_json` keeps
 * insertion order.
 */
#include "modules/agents/interactive_prompt.hpp"

namespace korvane::agents::interactive_prompt {

using nlohmann::ordered_json;

namespace {

const char* source_name(InteractivePromptSource source) {
  return source == InteractivePromptSource::Acp ? "acp" : "native";
}

const char* kind_name(InteractivePromptKind kind) {
  switch (kind) {
    case InteractivePromptKind::Choice:
      return "choice";
    case InteractivePromptKind::Confirm:
      return "confirm";
    case InteractivePromptKind::Text:
      break;
  }
  return "text";
}

ordered_json item_json(const InteractivePromptItem& item) {
  ordered_json j = ordered_json::object();
  j["id"] = item.id;
  j["text"] = item.text;
  j["kind"] = kind_name(item.kind);
  // Tests presence, not content: an empty option list is still written, as `"options": []`.
  if (item.options) {
    ordered_json options = ordered_json::array();
    for (const auto& option : *item.options) {
      ordered_json o = ordered_json::object();
      o["label"] = option.label;
      o["value"] = option.value;
      options.push_back(std::move(o));
    }
    j["options"] = std::move(options);
  }
  return j;
}

}  // namespace

ordered_json InteractivePromptEvent::to_json() const {
  ordered_json j = ordered_json::object();
  j["session_id"] = session_id;
  j["source"] = source_name(source);
  j["request_id"] = request_id;
  if (message) j["message"] = *message;
  // Starts as an array so that an event without items gives `[]` rather than null.
  ordered_json list = ordered_json::array();
  for (const auto& item : items) list.push_back(item_json(item));
  j["items"] = std::move(list);
  j["allow_refusal"] = allow_refusal;
  return j;
}

}  // namespace korvane::agents::interactive_prompt
