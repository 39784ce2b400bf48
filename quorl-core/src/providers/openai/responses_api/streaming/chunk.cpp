/*
 * Turns one event's data text into a StreamingCompletionChunk. read_chunk first scans the text
 * directly for the two commonest delta records; on a miss it parses a document, whose reader tries
 * the response-level shape and then the item-level one. An item-level record is read twice from
 * the same object: once for its envelope keys, once for the kind that its "type" selects in
 * kKinds. That table also backs kind_name and the check for lost answer parts, so the three have
 * to agree on it.
 */
#include "providers/openai/responses_api/streaming/chunk.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "json/plain_scanner.hpp"
#include "json/tagged.hpp"

namespace quorl::providers::openai::responses_api::streaming {
namespace {

using K = ItemChunkKind;

// Reads the kind record `R` from the item's keys into the alternative `A`.
template <class A>
json::Result<ItemChunkKind> kind_of(const json::Node& content) {
  using R = decltype(A::record);
  // A read error passes through map untouched; only a record that was read gets wrapped in its
  // alternative.
  return json::read<R>(content).map([](R r) { return ItemChunkKind{A{std::move(r)}}; });
}

using KindReader = json::Result<ItemChunkKind> (*)(const json::Node&);

struct KindEntry {
  std::string_view type;
  std::string_view name;
  KindReader read;
};

// The order must match the alternatives of ItemChunkKind's variant, because kind_name uses the
// variant's index as a position here: OutputTextDelta is 4 in both. A new kind needs an entry and
// an alternative at the same position, before Unknown.
constexpr std::array<KindEntry, 14> kKinds = {{
    {"response.output_item.added", "OutputItemAdded", &kind_of<K::OutputItemAdded>},
    {"response.output_item.done", "OutputItemDone", &kind_of<K::OutputItemDone>},
    {"response.content_part.added", "ContentPartAdded", &kind_of<K::ContentPartAdded>},
    {"response.content_part.done", "ContentPartDone", &kind_of<K::ContentPartDone>},
    {"response.output_text.delta", "OutputTextDelta", &kind_of<K::OutputTextDelta>},
    {"response.output_text.done", "OutputTextDone", &kind_of<K::OutputTextDone>},
    {"response.refusal.delta", "RefusalDelta", &kind_of<K::RefusalDelta>},
    {"response.refusal.done", "RefusalDone", &kind_of<K::RefusalDone>},
    {"response.function_call_arguments.delta", "FunctionCallArgsDelta",
     &kind_of<K::FunctionCallArgsDelta>},
    {"response.function_call_arguments.done", "FunctionCallArgsDone",
     &kind_of<K::FunctionCallArgsDone>},
    {"response.reasoning_summary_part.added", "ReasoningSummaryPartAdded",
     &kind_of<K::ReasoningSummaryPartAdded>},
    {"response.reasoning_summary_part.done", "ReasoningSummaryPartDone",
     &kind_of<K::ReasoningSummaryPartDone>},
    {"response.reasoning_summary_text.delta", "ReasoningSummaryTextDelta",
     &kind_of<K::ReasoningSummaryTextDelta>},
    {"response.reasoning_summary_text.done", "ReasoningSummaryTextDone",
     &kind_of<K::ReasoningSummaryTextDone>},
}};

// A "type" that is not a string or is not in the table gives Unknown, so new event types do not
// fail the record. A listed type whose fields do not read is still an error.
json::Result<ItemChunkKind> read_kind(const json::Node& node) {
  auto tag = json::internal_tag(node, "type", "ItemChunkKind");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  if (tag->is_string()) {
    const auto& type = tag->value().get_ref<const std::string&>();
    for (const auto& entry : kKinds) {
      if (entry.type == type) return entry.read(node.buffered());
    }
  }
  return ItemChunkKind{K::Unknown{}};
}

// Takes the envelope's two keys and passes over the others, which belong to the kind's record. A
// repeated envelope key or a missing "output_index" fails the record, while "item_id" may be
// absent or null.
json::Result<ItemChunk> read_item_chunk(const json::Node& node) {
  if (!node.is_object()) return tl::unexpected(node.invalid_type("struct ItemChunk"));
  const json::Node content = node.buffered();
  ItemChunk out;
  // The values alone could not show a repeated key: a null "item_id" leaves the optional empty,
  // and an "output_index" of 0 equals the default.
  bool seen_item_id = false;
  bool seen_output_index = false;
  for (const auto& member : content.members()) {
    if (member.key == "item_id") {
      if (seen_item_id) return tl::unexpected(content.duplicate_field(member));
      seen_item_id = true;
      auto v = json::read<std::optional<std::string>>(member.value);
      if (!v) return tl::unexpected(std::move(v.error()));
      out.item_id = std::move(*v);
    } else if (member.key == "output_index") {
      if (seen_output_index) return tl::unexpected(content.duplicate_field(member));
      seen_output_index = true;
      auto v = json::read<std::uint64_t>(member.value);
      if (!v) return tl::unexpected(std::move(v.error()));
      out.output_index = *v;
    }
  }
  if (!seen_output_index) return tl::unexpected(content.missing_field("output_index"));
  // The kind's fields sit beside the envelope keys, so the same node is read again. An arguments
  // delta needs "item_id" as a string here, although the envelope accepts it without one.
  auto kind = read_kind(node);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  out.data = std::move(*kind);
  return out;
}

}  // namespace

std::string_view kind_name(const ItemChunkKind& kind) {
  // Has to come before the lookup: Unknown has index 14, one past the table's last entry.
  if (std::holds_alternative<K::Unknown>(kind.value)) return "Unknown";
  return kKinds[kind.value.index()].name;
}

std::string_view kind_name(ResponseChunkKind kind) {
  switch (kind) {
    case ResponseChunkKind::ResponseCreated:
      return "ResponseCreated";
    case ResponseChunkKind::ResponseInProgress:
      return "ResponseInProgress";
    case ResponseChunkKind::ResponseCompleted:
      return "ResponseCompleted";
    case ResponseChunkKind::ResponseFailed:
      return "ResponseFailed";
    case ResponseChunkKind::ResponseIncomplete:
      return "ResponseIncomplete";
  }
  // Reached only by a value that is none of the enumerators. Without a default case, compilers can
  // warn when a new enumerator is not handled.
  return "";
}

// Collects the fields in whatever order the keys come and judges them only after the whole object
// is scanned. It reports no errors: whatever it cannot take becomes nullopt and is left to the
// full reading.
std::optional<ItemChunk> read_delta_chunk(std::string_view data) {
  json::PlainScanner s(data);
  std::string type;
  bool has_type = false;
  // Absent and null both read as no item id; only the arguments' record requires one.
  std::optional<std::string> item_id;
  bool item_id_given = false;
  std::optional<std::uint64_t> output_index, content_index, sequence_number;
  std::optional<std::string> delta;
  const bool read = s.object([&](std::string_view key) {
    if (key == "type") {
      has_type = true;
      return s.string(&type);
    }
    if (key == "item_id") {
      item_id_given = true;
      return s.optional_string(item_id);
    }
    // emplace() sets the optional before the number is scanned, so a set optional shows that the
    // key came, not that its value was good. That is why the scan's own result is tested as well.
    if (key == "output_index") return s.unsigned_integer(output_index.emplace());
    if (key == "content_index") return s.unsigned_integer(content_index.emplace());
    if (key == "sequence_number") return s.unsigned_integer(sequence_number.emplace());
    if (key == "delta") return s.string(&delta.emplace());
    return s.skip_value();
  });
  if (!read || !has_type || !s.at_end() || !output_index || !content_index || !sequence_number ||
      !delta) {
    return std::nullopt;
  }
  if (type == "response.output_text.delta") {
    return ItemChunk{std::move(item_id), *output_index,
                     ItemChunkKind{K::OutputTextDelta{
                         DeltaTextChunk{*content_index, *sequence_number, std::move(*delta)}}}};
  }
  if (type == "response.function_call_arguments.delta" && item_id_given && item_id) {
    // Both the envelope and the record hold the id. It is copied first because the braced list
    // below is evaluated left to right and moves item_id out at its start.
    std::string id = *item_id;
    return ItemChunk{std::move(item_id), *output_index,
                     ItemChunkKind{K::FunctionCallArgsDelta{DeltaTextChunkWithItemId{
                         std::move(id), *content_index, *sequence_number, std::move(*delta)}}}};
  }
  // A refusal delta has the same fields as a text delta but ends up here, and is then read in
  // full.
  return std::nullopt;
}

bool may_carry_answer_part(std::string_view data) {
  auto value = json::parse(data);
  if (!value) {
    // A cut text such as {"type":"resp counts as a possible answer part, while [DONE] does not.
    // Empty or blank text gives npos, which must be ruled out before indexing.
    const auto start = data.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && data[start] == '{';
  }
  if (!value->is_object()) return false;
  auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  // True for a listed type whose record failed to read; "response.failed" is not in the table and
  // gives false.
  return std::any_of(kKinds.begin(), kKinds.end(),
                     [&](const KindEntry& entry) { return entry.type == name; });
}

json::Result<StreamingCompletionChunk> read_chunk(std::string_view data) {
  if (auto item = read_delta_chunk(data)) return StreamingCompletionChunk{std::move(*item)};
  auto document = json::Document::parse(data);
  if (!document) return tl::unexpected(std::move(document.error()));
  return json::read<StreamingCompletionChunk>(document->root());
}

}  // namespace quorl::providers::openai::responses_api::streaming

namespace quorl::json {

namespace rs = providers::openai::responses_api::streaming;

namespace {

struct PartText {
  std::string text;
};
constexpr auto json_fields(const PartText*) {
  return record("PartText", field("text", &PartText::text));
}

Result<std::string> part_text(const Node& node) {
  return json::read<PartText>(node.buffered()).map([](PartText p) { return std::move(p.text); });
}

// Stricter than read_kind: a tag that is not a string is an error. Both part readers rely on this
// when they take the tag's value as a string reference.
Result<Node> string_tag(const Node& node, std::string_view enum_name) {
  auto tag = internal_tag(node, "type", enum_name);
  if (tag && !tag->is_string()) return tl::unexpected(tag->invalid_type("variant identifier"));
  return tag;
}

}  // namespace

// The tag is checked before the text, so an unknown tag is reported even when "text" is bad too.
// There is no Unknown fallback for parts: the error fails the record that holds the part.
Result<rs::ContentPartChunkPart> Reader<rs::ContentPartChunkPart>::read(const Node& node) {
  auto tag = string_tag(node, "ContentPartChunkPart");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  const auto& type = tag->value().get_ref<const std::string&>();
  rs::ContentPartChunkPart out;
  if (type == "output_text") {
    out.kind = rs::ContentPartChunkPart::Kind::OutputText;
  } else if (type == "summary_text") {
    out.kind = rs::ContentPartChunkPart::Kind::SummaryText;
  } else {
    return tl::unexpected(tag->unknown_variant({"output_text", "summary_text"}));
  }
  auto text = part_text(node);
  if (!text) return tl::unexpected(std::move(text.error()));
  out.text = std::move(*text);
  return out;
}

Result<rs::SummaryPartChunkPart> Reader<rs::SummaryPartChunkPart>::read(const Node& node) {
  auto tag = string_tag(node, "SummaryPartChunkPart");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  if (tag->value().get_ref<const std::string&>() != "summary_text") {
    return tl::unexpected(tag->unknown_variant({"summary_text"}));
  }
  return part_text(node).map(
      [](std::string text) { return rs::SummaryPartChunkPart{std::move(text)}; });
}

// The order matters: the item-level reading accepts any "type" once "output_index" is present, so
// tried first it could take a response-level record as Unknown. The errors of both attempts are
// dropped for the one general message.
Result<rs::StreamingCompletionChunk> Reader<rs::StreamingCompletionChunk>::read(const Node& node) {
  if (auto response = json::read<rs::ResponseChunk>(node)) {
    return rs::StreamingCompletionChunk{std::make_unique<rs::ResponseChunk>(std::move(*response))};
  }
  if (auto item = rs::read_item_chunk(node)) return rs::StreamingCompletionChunk{std::move(*item)};
  return tl::unexpected(node.buffered().custom(
      "data did not match any variant of untagged enum StreamingCompletionChunk"));
}

}  // namespace quorl::json
