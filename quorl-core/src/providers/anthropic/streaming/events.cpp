#include "providers/anthropic/streaming/events.hpp"

#include "json/parse.hpp"
#include "json/tagged.hpp"

namespace quorl::providers::anthropic::streaming {

constexpr auto json_fields(const Usage*) {
  return json::record(
      "Usage", json::field("input_tokens", &Usage::input_tokens),
      json::field("cache_read_input_tokens", &Usage::cache_read_input_tokens),
      json::field("cache_creation_input_tokens", &Usage::cache_creation_input_tokens),
      json::field("output_tokens", &Usage::output_tokens));
}
constexpr auto json_fields(const PartialUsage*) {
  return json::record(
      "PartialUsage", json::field("output_tokens", &PartialUsage::output_tokens),
      json::field("input_tokens", &PartialUsage::input_tokens),
      json::field("cache_creation_input_tokens", &PartialUsage::cache_creation_input_tokens),
      json::field("cache_read_input_tokens", &PartialUsage::cache_read_input_tokens));
}
constexpr auto json_fields(const MessageStart*) {
  return json::record("MessageStart", json::field("id", &MessageStart::id),
                      json::field("role", &MessageStart::role),
                      json::field("content", &MessageStart::content),
                      json::field("model", &MessageStart::model),
                      json::field("stop_reason", &MessageStart::stop_reason),
                      json::field("stop_sequence", &MessageStart::stop_sequence),
                      json::field("usage", &MessageStart::usage));
}
constexpr auto json_fields(const MessageDelta*) {
  return json::record("MessageDelta", json::field("stop_reason", &MessageDelta::stop_reason),
                      json::field("stop_sequence", &MessageDelta::stop_sequence));
}
constexpr auto json_fields(const ContentDelta::TextDelta*) {
  return json::record("TextDelta", json::field("text", &ContentDelta::TextDelta::text));
}
constexpr auto json_fields(const ContentDelta::InputJsonDelta*) {
  return json::record("InputJsonDelta",
                      json::field("partial_json", &ContentDelta::InputJsonDelta::partial_json));
}
constexpr auto json_fields(const ContentDelta::ThinkingDelta*) {
  return json::record("ThinkingDelta",
                      json::field("thinking", &ContentDelta::ThinkingDelta::thinking));
}
constexpr auto json_fields(const ContentDelta::SignatureDelta*) {
  return json::record("SignatureDelta",
                      json::field("signature", &ContentDelta::SignatureDelta::signature));
}

constexpr auto json_fields(const StreamingEvent::MessageStartEvent*) {
  return json::record("MessageStart",
                      json::field("message", &StreamingEvent::MessageStartEvent::message));
}
constexpr auto json_fields(const StreamingEvent::ContentBlockStart*) {
  return json::record(
      "ContentBlockStart", json::field("index", &StreamingEvent::ContentBlockStart::index),
      json::field("content_block", &StreamingEvent::ContentBlockStart::content_block));
}
constexpr auto json_fields(const StreamingEvent::ContentBlockDelta*) {
  return json::record("ContentBlockDelta",
                      json::field("index", &StreamingEvent::ContentBlockDelta::index),
                      json::field("delta", &StreamingEvent::ContentBlockDelta::delta));
}
constexpr auto json_fields(const StreamingEvent::ContentBlockStop*) {
  return json::record("ContentBlockStop",
                      json::field("index", &StreamingEvent::ContentBlockStop::index));
}
constexpr auto json_fields(const StreamingEvent::MessageDeltaEvent*) {
  return json::record("MessageDelta",
                      json::field("delta", &StreamingEvent::MessageDeltaEvent::delta),
                      json::field("usage", &StreamingEvent::MessageDeltaEvent::usage));
}

namespace {

template <class Out, class Alt>
json::Result<Out> read_as(const json::Node& object) {
  return json::read<Alt>(object).map([](Alt alt) { return Out{std::move(alt)}; });
}

json::Result<StreamingEvent> read_event_node(const json::Node& node) {
  using E = StreamingEvent;
  auto tag = json::read_tag(node, "type", "internally tagged enum StreamingEvent");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  const std::string& type = tag->name;
  if (type == "message_start") return read_as<E, E::MessageStartEvent>(tag->object);
  if (type == "content_block_start") return read_as<E, E::ContentBlockStart>(tag->object);
  if (type == "content_block_delta") return read_as<E, E::ContentBlockDelta>(tag->object);
  if (type == "content_block_stop") return read_as<E, E::ContentBlockStop>(tag->object);
  if (type == "message_delta") return read_as<E, E::MessageDeltaEvent>(tag->object);
  if (type == "message_stop") return E{E::MessageStop{}};
  if (type == "ping") return E{E::Ping{}};
  return E{E::Unknown{}};
}

}  // namespace

json::Result<StreamingEvent> read_event(std::string_view data) {
  auto document = json::Document::parse(data);
  if (!document) return tl::unexpected(std::move(document.error()));
  return read_event_node(document->root());
}

}  // namespace quorl::providers::anthropic::streaming

namespace quorl::json {

namespace anthropic_events = providers::anthropic::streaming;
using anthropic_events::ContentDelta;

Result<ContentDelta> Reader<ContentDelta>::read(const Node& node) {
  using D = ContentDelta;
  auto tag = read_tag(node, "type", "internally tagged enum ContentDelta");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  const std::string& type = tag->name;
  if (type == "text_delta") return anthropic_events::read_as<D, D::TextDelta>(tag->object);
  if (type == "input_json_delta")
    return anthropic_events::read_as<D, D::InputJsonDelta>(tag->object);
  if (type == "thinking_delta") return anthropic_events::read_as<D, D::ThinkingDelta>(tag->object);
  if (type == "signature_delta")
    return anthropic_events::read_as<D, D::SignatureDelta>(tag->object);
  return tl::unexpected(
      tag->unknown({"text_delta", "input_json_delta", "thinking_delta", "signature_delta"}));
}

}  // namespace quorl::json
