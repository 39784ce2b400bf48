/*
 * Reads and writes the JSON of reasoning summaries and assistant content parts, both objects
 * marked by a "type" key. A read takes two steps: tag_name checks the tag against the allowed
 * spellings, then the same node is read again as the plain record of that kind. The writers put
 * the same tags back, so the tag lists on both sides have to change together.
 */
#include "providers/openai/responses_api/items.hpp"

#include <nlohmann/json.hpp>

#include "json/tagged.hpp"

namespace quorl::json {

namespace ra = providers::openai::responses_api;

namespace {

// The tag's text when it is one of `variants`; else the unknown-variant (or wrong type) error.
Result<std::string> tag_name(const Node& node, std::string_view enum_name,
                             const std::vector<std::string_view>& variants) {
  auto tag = internal_tag(node, "type", enum_name);
  if (!tag) return tl::unexpected(std::move(tag.error()));
  if (!tag->is_string()) return tl::unexpected(tag->invalid_type("variant identifier"));
  const auto& name = tag->value().get_ref<const std::string&>();
  // The match is exact, so "Refusal" does not pass for "refusal". On a miss the whole list goes
  // into the error.
  for (auto v : variants) {
    if (v == name) return name;
  }
  return tl::unexpected(tag->unknown_variant(variants));
}

// Describes the one key beside the tag so that the record reader can fetch it; the text is then
// moved into a ReasoningSummary.
struct SummaryText {
  std::string text;
};
constexpr auto json_fields(const SummaryText*) {
  return record("SummaryText", field("text", &SummaryText::text));
}

}  // namespace

Result<ra::ReasoningSummary> Reader<ra::ReasoningSummary>::read(const Node& node) {
  auto tag = tag_name(node, "ReasoningSummary", {"summary_text"});
  if (!tag) return tl::unexpected(std::move(tag.error()));
  return json::read<SummaryText>(node.buffered()).map([](SummaryText s) {
    return ra::ReasoningSummary{std::move(s.text)};
  });
}

Value Writer<ra::ReasoningSummary>::write(const ra::ReasoningSummary& summary) {
  Value out = Value::object();
  out["type"] = "summary_text";
  out["text"] = summary.text;
  return out;
}

Result<ra::AssistantContent> Reader<ra::AssistantContent>::read(const Node& node) {
  auto tag = tag_name(node, "AssistantContent", {"output_text", "refusal"});
  if (!tag) return tl::unexpected(std::move(tag.error()));
  if (*tag == "output_text") {
    return json::read<quorl::completion::Text>(node.buffered()).map([](quorl::completion::Text t) {
      return ra::AssistantContent{std::move(t)};
    });
  }
  // tag_name let only two spellings through, so whatever is not "output_text" is a refusal here. A
  // further kind added to that list needs its branch before this line.
  return json::read<ra::AssistantContent::Refusal>(node.buffered())
      .map([](ra::AssistantContent::Refusal r) { return ra::AssistantContent{std::move(r)}; });
}

Value Writer<ra::AssistantContent>::write(const ra::AssistantContent& content) {
  Value out = Value::object();
  if (const auto* text = std::get_if<quorl::completion::Text>(&content.value)) {
    out["type"] = "output_text";
    out["text"] = text->text;
  } else {
    out["type"] = "refusal";
    out["refusal"] = std::get<ra::AssistantContent::Refusal>(content.value).refusal;
  }
  return out;
}

}  // namespace quorl::json
