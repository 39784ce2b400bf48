/*
 * Reads the data of one server-sent event into a `StreamingEvent`. The text overload of
 * `read_event` first lets `read_delta_event` scan for the small, frequent events without building
 * a document, and parses the whole text only when the scan gives nothing. The full reader picks
 * the event by its "type" and fills it through the `json_fields` tables. Event, block and delta
 * types it does not know come back as values with their name instead of errors, and a damaged
 * usage is read count by count. Both ways have to give the same event for the same text.
 */
#include "providers/anthropic/streaming/events.hpp"

#include <algorithm>

#include "json/parse.hpp"
#include "json/plain_scanner.hpp"
#include "json/tagged.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::anthropic::streaming {

namespace {

void log_usage_in_part(const json::Error& error) {
  telemetry::event(telemetry::Level::Warn, kStreamingTarget, "Usage read in part",
                   {{"error", error.debug()}});
}

// A usage is read whole when it can be, else count by count.
template <class U, U (*InPart)(const json::Node&)>
json::Result<U> read_usage_leniently(const json::Node& node) {
  // A null usage counts as no usage at all: the default value, without a warning.
  if (node.is_null()) return U{};
  auto usage = json::read<U>(node);
  if (usage) return usage;
  log_usage_in_part(usage.error());
  // This step returns a value whatever the node holds, so a bad count costs only itself and not
  // the event around it.
  return InPart(node);
}

// Counts the struct requires fall back to 0, the cache counts stay absent. If only an input count
// of 12 can be read, the result is 12, none, none, 0.
Usage usage_in_part(const json::Node& node) {
  using json::member_or_none;
  return Usage{member_or_none<std::uint64_t>(node, "input_tokens").value_or(0),
               member_or_none<std::uint64_t>(node, "cache_read_input_tokens"),
               member_or_none<std::uint64_t>(node, "cache_creation_input_tokens"),
               member_or_none<std::uint64_t>(node, "output_tokens").value_or(0)};
}

// The values are positional and the order differs from `Usage`: output comes first, and cache
// creation stands before cache read. The two cache counts have the same type, so the compiler
// would not notice a swap.
PartialUsage partial_usage_in_part(const json::Node& node) {
  using json::member_or_none;
  return PartialUsage{member_or_none<std::uint64_t>(node, "output_tokens").value_or(0),
                      member_or_none<std::uint64_t>(node, "input_tokens"),
                      member_or_none<std::uint64_t>(node, "cache_creation_input_tokens"),
                      member_or_none<std::uint64_t>(node, "cache_read_input_tokens")};
}

}  // namespace

// In these tables the unnamed pointer parameter only selects the overload by type; no object is
// needed. Each entry ties a JSON key to the member it fills.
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
// The usage may be missing (`or_default`), null or partly unreadable (`read_usage_leniently`)
// without losing the event. The other fields declare no such fallback here.
constexpr auto json_fields(const MessageStart*) {
  return json::record("MessageStart", json::field("id", &MessageStart::id),
                      json::field("role", &MessageStart::role),
                      json::field("content", &MessageStart::content),
                      json::field("model", &MessageStart::model),
                      json::field("stop_reason", &MessageStart::stop_reason),
                      json::field("stop_sequence", &MessageStart::stop_sequence),
                      json::field("usage", &MessageStart::usage)
                          .or_default()
                          .read_with(&read_usage_leniently<Usage, &usage_in_part>));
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
// Usage gets the same leniency as in the message start, with the partial reader for the other
// struct. This record and the inner delta's share the name "MessageDelta".
constexpr auto json_fields(const StreamingEvent::MessageDeltaEvent*) {
  return json::record("MessageDelta",
                      json::field("delta", &StreamingEvent::MessageDeltaEvent::delta),
                      json::field("usage", &StreamingEvent::MessageDeltaEvent::usage)
                          .or_default()
                          .read_with(&read_usage_leniently<PartialUsage, &partial_usage_in_part>));
}

namespace {

template <class Out, class Alt>
json::Result<Out> read_as(const json::Node& object) {
  // Reads the alternative from the tagged object and wraps it in the variant type; a read error
  // passes through `map` unchanged.
  return json::read<Alt>(object).map([](Alt alt) { return Out{std::move(alt)}; });
}

// The block a content_block_start opens when its type is none this reader knows, with its index;
// none when the block is of a known type or the event does not read (the full reader says why).
std::optional<StreamingEvent::UnknownBlockStart> unknown_block(const json::Node& event) {
  // This list is consulted before the full reader, so a block kind added to `Content` has to be
  // added here too, or its start would still come out as an unknown block.
  static constexpr std::string_view kKnown[] = {
      "text", "image", "tool_use", "tool_result", "document", "thinking", "redacted_thinking"};
  auto block = event.find("content_block");
  auto index = event.find("index");
  // An index such as -1 or 1.5 is not an unsigned number, so it also ends here and the full reader
  // gets to report it.
  if (!block || !block->is_object() || !index || !index->value().is_number_unsigned()) {
    return std::nullopt;
  }
  auto type = block->find("type");
  if (!type || !type->is_string()) return std::nullopt;
  const auto& name = type->value().get_ref<const std::string&>();
  if (std::ranges::find(kKnown, name) != std::end(kKnown)) return std::nullopt;
  return StreamingEvent::UnknownBlockStart{index->value().get<std::uint64_t>(), name};
}

}  // namespace

json::Result<StreamingEvent> read_event(const json::Node& node) {
  using E = StreamingEvent;
  auto tag = json::read_tag(node, "type", "internally tagged enum StreamingEvent");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  const std::string& type = tag->name;
  if (type == "message_start") return read_as<E, E::MessageStartEvent>(tag->object);
  if (type == "content_block_start") {
    // Has to come first: the full read below expects a content block of a known kind.
    if (auto unknown = unknown_block(tag->object)) return E{std::move(*unknown)};
    return read_as<E, E::ContentBlockStart>(tag->object);
  }
  if (type == "content_block_delta") return read_as<E, E::ContentBlockDelta>(tag->object);
  if (type == "content_block_stop") return read_as<E, E::ContentBlockStop>(tag->object);
  if (type == "message_delta") return read_as<E, E::MessageDeltaEvent>(tag->object);
  if (type == "message_stop") return E{E::MessageStop{}};
  if (type == "ping") return E{E::Ping{}};
  // A new event type from the service is a successful read that carries the type's name, so the
  // caller can pass over it.
  return E{E::Unknown{type}};
}

// Scans the text once and answers only for content block deltas and stops, pings and the message
// stop. Nullopt is not an error: it hands the text to the full reader, which either reads it or
// explains what is wrong. For example, type "content_block_delta", index 0 and a "text_delta" with
// text "Hi" give a delta event for block 0 holding "Hi".
std::optional<StreamingEvent> read_delta_event(std::string_view data) {
  using E = StreamingEvent;
  using D = ContentDelta;
  json::PlainScanner s(data);
  std::string type;
  bool has_type = false;
  std::optional<std::uint64_t> index;
  std::optional<D> delta;
  bool has_delta = false;
  // The delta's one text, under the key its type names; other keys are skipped.
  auto read_delta = [&] {
    std::string delta_type;
    bool has_delta_type = false;
    // The slots match `kKeys` by position: 0 text, 1 partial_json, 2 thinking, 3 signature. Texts
    // are held until the object ends because "type" may come after them.
    std::optional<std::string> texts[4];
    static constexpr std::string_view kKeys[4] = {"text", "partial_json", "thinking", "signature"};
    const bool read = s.object([&](std::string_view key) {
      if (key == "type") {
        has_delta_type = true;
        return s.string(&delta_type);
      }
      for (std::size_t k = 0; k < 4; ++k) {
        if (key == kKeys[k]) {
          // Starts from an empty string, so a repeated key keeps its last text.
          texts[k].emplace();
          return s.string(&*texts[k]);
        }
      }
      return s.skip_value();
    });
    // The "delta" of a message_delta event has a stop reason but normally no "type", so the scan
    // gives up here and that event goes to the full reader.
    if (!read || !has_delta_type) return false;
    auto take = [&](std::size_t k) { return std::move(*texts[k]); };
    // The type and its own text must both be there: "text_delta" with only a "thinking" text
    // matches no branch and leaves `delta` empty.
    if (delta_type == "text_delta" && texts[0]) {
      delta = D{D::TextDelta{take(0)}};
    } else if (delta_type == "input_json_delta" && texts[1]) {
      delta = D{D::InputJsonDelta{take(1)}};
    } else if (delta_type == "thinking_delta" && texts[2]) {
      delta = D{D::ThinkingDelta{take(2)}};
    } else if (delta_type == "signature_delta" && texts[3]) {
      delta = D{D::SignatureDelta{take(3)}};
    }
    // An unknown type or a missing text is the full reader's to report.
    return delta.has_value();
  };
  const bool read = s.object([&](std::string_view key) {
    if (key == "type") {
      has_type = true;
      return s.string(&type);
    }
    // The slot is filled before the number is read; if the number does not scan, the false result
    // drops the whole attempt.
    if (key == "index") return s.unsigned_integer(index.emplace());
    if (key == "delta") {
      has_delta = true;
      return read_delta();
    }
    return s.skip_value();
  });
  // Text left over after the object is not accepted here, so the full parser decides about it.
  if (!read || !has_type || !s.at_end()) return std::nullopt;
  // `has_delta` is set before the delta is read, but a failed `read_delta` makes the scan fail and
  // returns above. Here it therefore means that `delta` holds a value.
  if (type == "content_block_delta" && index && has_delta) {
    return E{E::ContentBlockDelta{*index, std::move(*delta)}};
  }
  if (type == "content_block_stop" && index) return E{E::ContentBlockStop{*index}};
  if (type == "ping") return E{E::Ping{}};
  if (type == "message_stop") return E{E::MessageStop{}};
  // Reached by well-formed events of other types, such as message_start, and by a delta or stop
  // that lacks its index.
  return std::nullopt;
}

// Only the full parse produces errors. An event the scan declines is gone through twice, which is
// the price for reading the frequent deltas without a document.
json::Result<StreamingEvent> read_event(std::string_view data) {
  if (auto event = read_delta_event(data)) return std::move(*event);
  auto document = json::Document::parse(data);
  if (!document) return tl::unexpected(std::move(document.error()));
  return read_event(document->root());
}

}  // namespace quorl::providers::anthropic::streaming

namespace quorl::json {

namespace anthropic_events = providers::anthropic::streaming;
using anthropic_events::ContentDelta;

// Reads the "delta" field when a content_block_delta goes through the full reader. It stands in
// this namespace because a member of a `Reader` specialization has to be defined in a namespace
// enclosing the template.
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
  // The scan declines a delta type it does not know, so such a delta arrives here and keeps its
  // type name instead of failing the event.
  return D{D::Unknown{type}};
}

}  // namespace quorl::json
