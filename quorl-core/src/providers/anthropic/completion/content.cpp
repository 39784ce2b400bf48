/*
 * Converts content blocks and their nested records to JSON and back. A read starts in a Reader at
 * the end, which passes the accepted "type" spellings to read_tagged; read_variant then pairs the
 * spelling found with the variant alternative at the same index, and read_alternative fills that
 * alternative from its json_fields declaration. Writing goes through the to_json overloads, which
 * start an object with its "type" and add the fields by hand. A field is thus named twice, in
 * json_fields and in to_json, and the two spellings must agree for a block to survive a round
 * trip.
 */
#include "providers/anthropic/completion/content.hpp"

#include <nlohmann/json.hpp>

#include "json/tagged.hpp"
#include "json/write.hpp"

namespace quorl::providers::anthropic::completion {

// Field declarations of the variants, for reading; "type" is skipped like any unknown key.
constexpr auto json_fields(const ImageSource::Base64*) {
  // The unnamed pointer parameter carries no value; its type alone selects the overload, so every
  // record can share the name json_fields.
  return json::record("Base64", json::field("data", &ImageSource::Base64::data),
                      json::field("media_type", &ImageSource::Base64::media_type));
}
constexpr auto json_fields(const ImageSource::Url*) {
  return json::record("Url", json::field("url", &ImageSource::Url::url));
}
constexpr auto json_fields(const DocumentSource::Base64*) {
  return json::record("Base64", json::field("data", &DocumentSource::Base64::data),
                      json::field("media_type", &DocumentSource::Base64::media_type));
}
constexpr auto json_fields(const DocumentSource::Text*) {
  return json::record("Text", json::field("data", &DocumentSource::Text::data),
                      json::field("media_type", &DocumentSource::Text::media_type));
}
constexpr auto json_fields(const DocumentSource::Url*) {
  return json::record("Url", json::field("url", &DocumentSource::Url::url));
}
constexpr auto json_fields(const ToolResultContent::Text*) {
  return json::record("Text", json::field("text", &ToolResultContent::Text::text));
}
constexpr auto json_fields(const ToolResultContent::Image*) {
  return json::record("Image", json::field("source", &ToolResultContent::Image::source));
}
constexpr auto json_fields(const Content::Text*) {
  return json::record("Text", json::field("text", &Content::Text::text),
                      json::field("cache_control", &Content::Text::cache_control));
}
constexpr auto json_fields(const Content::Image*) {
  return json::record("Image", json::field("source", &Content::Image::source),
                      json::field("cache_control", &Content::Image::cache_control));
}
constexpr auto json_fields(const Content::ToolUse*) {
  return json::record("ToolUse", json::field("id", &Content::ToolUse::id),
                      json::field("name", &Content::ToolUse::name),
                      json::field("input", &Content::ToolUse::input));
}
// Content::ToolResult has no declaration in this group, because it is read by way of
// ToolResultFields below.
constexpr auto json_fields(const Content::Document*) {
  return json::record("Document", json::field("source", &Content::Document::source),
                      json::field("cache_control", &Content::Document::cache_control));
}
constexpr auto json_fields(const Content::Thinking*) {
  return json::record("Thinking", json::field("thinking", &Content::Thinking::thinking),
                      json::field("signature", &Content::Thinking::signature));
}
constexpr auto json_fields(const Content::RedactedThinking*) {
  return json::record("RedactedThinking", json::field("data", &Content::RedactedThinking::data));
}

namespace {

// What is left of a cache mark once its "type" has been checked. The reader of CacheControl copies
// ttl over from here.
struct CacheControlFields {
  std::optional<CacheTtl> ttl;
};
constexpr auto json_fields(const CacheControlFields*) {
  return json::record("CacheControl", json::field("ttl", &CacheControlFields::ttl));
}

// A tool_result block as read: the items land in a plain list first, since the block's own
// list can never be empty.
struct ToolResultFields {
  std::string tool_use_id;
  std::vector<ToolResultContent> content;
  std::optional<bool> is_error;
  std::optional<CacheControl> cache_control;
};

// Applies the full rules for a tool result's "content" and then flattens the outcome, so that a
// string, one object and an array all reach ToolResultFields as a vector. An error passes through
// map unchanged.
json::Result<std::vector<ToolResultContent>> read_items_as_list(const json::Node& node) {
  return read_tool_result_items(node).map(
      [](OneOrMany<ToolResultContent> items) { return std::move(items).into_vec(); });
}

// The member pointers and names match Content::ToolResult; only "content" needs its own reader,
// since it accepts more than one JSON shape.
constexpr auto json_fields(const ToolResultFields*) {
  return json::record(
      "ToolResult", json::field("tool_use_id", &ToolResultFields::tool_use_id),
      json::field("content", &ToolResultFields::content).read_with(&read_items_as_list),
      json::field("is_error", &ToolResultFields::is_error),
      json::field("cache_control", &ToolResultFields::cache_control));
}

// Reads the fields of one alternative after its "type" has been matched. ToolResult takes a detour
// through ToolResultFields and is then rebuilt with a OneOrMany; the other alternatives are read
// straight from their own json_fields.
template <class Alt>
json::Result<Alt> read_alternative(const json::Node& object) {
  if constexpr (std::is_same_v<Alt, Content::ToolResult>) {
    auto fields = json::read<ToolResultFields>(object);
    if (!fields) return tl::unexpected(std::move(fields.error()));
    // Not empty: the items reader refuses an empty list.
    auto items = OneOrMany<ToolResultContent>::many(std::move(fields->content));
    return Content::ToolResult{std::move(fields->tool_use_id), std::move(*items), fields->is_error,
                               fields->cache_control};
  } else {
    return json::read<Alt>(object);
  }
}

// Reads the variant of `tag` with index I of `names` as the I-th alternative of `V`.
template <class Out, class V, std::size_t I = 0>
json::Result<Out> read_variant(const json::Tag& tag, const std::vector<std::string_view>& names) {
  if constexpr (I < std::variant_size_v<V>) {
    // For Content, the tag "tool_result" fails at indexes 0 to 2 and matches names[3], so Alt is
    // the fourth alternative, Content::ToolResult.
    if (tag.name == names[I]) {
      using Alt = std::variant_alternative_t<I, V>;
      return read_alternative<Alt>(tag.object).map([](Alt alt) { return Out{std::move(alt)}; });
    }
    return read_variant<Out, V, I + 1>(tag, names);
  } else {
    // Reached when no spelling matched; the whole list of names goes into the error.
    return tl::unexpected(tag.unknown(names));
  }
}

// Reads a value whose alternatives are told apart by "type". The variant type is taken from the
// member Out::value, so a new type can use this as long as it keeps its variant under that name.
template <class Out>
json::Result<Out> read_tagged(const json::Node& node, std::string_view expectation,
                              const std::vector<std::string_view>& names) {
  auto tag = json::read_tag(node, "type", expectation);
  if (!tag) return tl::unexpected(std::move(tag.error()));
  return read_variant<Out, decltype(Out::value)>(*tag, names);
}

// Starts a tagged object. Callers add their fields afterwards, so "type" is the first key to be
// set.
json::Value tagged(std::string_view type) {
  json::Value out = json::Value::object();
  out["type"] = std::string(type);
  return out;
}

// An unset mark adds no key at all, rather than a null.
void put_cache_control(json::Value& out, const std::optional<CacheControl>& mark) {
  if (mark) out["cache_control"] = to_json(*mark);
}

}  // namespace

std::optional<CacheControl>* Content::cache_control() {
  // The pointer leads into this block's own variant, so a caller can set or clear the mark through
  // it. It must not be used after the block is destroyed or `value` switches to another
  // alternative. A non-null result only means that the kind can carry a mark; the optional behind
  // it may be unset.
  return std::visit(
      [](auto& block) -> std::optional<CacheControl>* {
        // Decided at compile time for each alternative by whether it has a member of this name. A
        // new kind of block with a cache_control member is therefore covered without a change
        // here.
        if constexpr (requires { block.cache_control; }) {
          return &block.cache_control;
        } else {
          return nullptr;
        }
      },
      value);
}

// A mark with CacheTtl::OneHour becomes {"type": "ephemeral", "ttl": "1h"}; without a time to live
// only "type" is written.
json::Value to_json(const CacheControl& mark) {
  json::Value out = tagged("ephemeral");
  if (mark.ttl) out["ttl"] = json::to_value(*mark.ttl);
  return out;
}

json::Value to_json(const ImageSource& source) {
  if (const auto* base64 = std::get_if<ImageSource::Base64>(&source.value)) {
    json::Value out = tagged("base64");
    out["data"] = base64->data;
    out["media_type"] = json::to_value(base64->media_type);
    return out;
  }
  // With Base64 ruled out, Url is the one alternative left. A third kind of source would need its
  // own branch above, since std::get throws std::bad_variant_access on a mismatch.
  json::Value out = tagged("url");
  out["url"] = std::get<ImageSource::Url>(source.value).url;
  return out;
}

// Unlike the image version, this uses a visitor, so an alternative added to DocumentSource without
// an overload here fails to compile.
json::Value to_json(const DocumentSource& source) {
  struct Visitor {
    json::Value operator()(const DocumentSource::Base64& s) const {
      json::Value out = tagged("base64");
      out["data"] = s.data;
      out["media_type"] = json::to_value(s.media_type);
      return out;
    }
    json::Value operator()(const DocumentSource::Text& s) const {
      json::Value out = tagged("text");
      out["data"] = s.data;
      out["media_type"] = json::to_value(s.media_type);
      return out;
    }
    json::Value operator()(const DocumentSource::Url& s) const {
      json::Value out = tagged("url");
      out["url"] = s.url;
      return out;
    }
  };
  return std::visit(Visitor{}, source.value);
}

json::Value to_json(const ToolResultContent& item) {
  if (const auto* text = std::get_if<ToolResultContent::Text>(&item.value)) {
    json::Value out = tagged("text");
    out["text"] = text->text;
    return out;
  }
  // The same two-way split as for image sources: whatever is not Text is taken to be Image.
  json::Value out = tagged("image");
  out["source"] = to_json(std::get<ToolResultContent::Image>(item.value).source);
  return out;
}

json::Value to_json(const Content& block) {
  struct Visitor {
    json::Value operator()(const Content::Text& b) const {
      json::Value out = tagged("text");
      out["text"] = b.text;
      put_cache_control(out, b.cache_control);
      return out;
    }
    json::Value operator()(const Content::Image& b) const {
      json::Value out = tagged("image");
      out["source"] = to_json(b.source);
      put_cache_control(out, b.cache_control);
      return out;
    }
    json::Value operator()(const Content::ToolUse& b) const {
      json::Value out = tagged("tool_use");
      out["id"] = b.id;
      out["name"] = b.name;
      // The arguments are embedded as a JSON value and not as a string, so an object stays an
      // object and a null is written as null.
      out["input"] = b.input;
      return out;
    }
    json::Value operator()(const Content::ToolResult& b) const {
      json::Value out = tagged("tool_result");
      out["tool_use_id"] = b.tool_use_id;
      // Written as an array even for a single item. A block read with "content": "ok" is therefore
      // written back as [{"type": "text", "text": "ok"}].
      json::Value items = json::Value::array();
      for (const auto& item : b.content) items.push_back(to_json(item));
      out["content"] = std::move(items);
      // Tests whether the flag is set, not its value: an explicit false is written, while an unset
      // flag leaves no key.
      if (b.is_error) out["is_error"] = *b.is_error;
      put_cache_control(out, b.cache_control);
      return out;
    }
    json::Value operator()(const Content::Document& b) const {
      json::Value out = tagged("document");
      out["source"] = to_json(b.source);
      put_cache_control(out, b.cache_control);
      return out;
    }
    json::Value operator()(const Content::Thinking& b) const {
      json::Value out = tagged("thinking");
      out["thinking"] = b.thinking;
      // An empty signature still counts as set and is written as "".
      if (b.signature) out["signature"] = *b.signature;
      return out;
    }
    json::Value operator()(const Content::RedactedThinking& b) const {
      json::Value out = tagged("redacted_thinking");
      out["data"] = b.data;
      return out;
    }
  };
  return std::visit(Visitor{}, block.value);
}

json::Result<OneOrMany<ToolResultContent>> read_tool_result_items(const json::Node& node) {
  return quorl::completion::read_string_or_one_or_many<ToolResultContent>(
      node, &ToolResultContent::from_str);
}

}  // namespace quorl::providers::anthropic::completion

namespace quorl::json {

namespace anthropic = providers::anthropic::completion;

// CacheControl is a plain struct without a variant, so it cannot use read_tagged. The single
// accepted tag is checked by hand before the remaining fields are read.
Result<anthropic::CacheControl> Reader<anthropic::CacheControl>::read(const Node& node) {
  auto tag = read_tag(node, "type", "internally tagged enum CacheControl");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  if (tag->name != "ephemeral") return tl::unexpected(tag->unknown({"ephemeral"}));
  return json::read<anthropic::CacheControlFields>(tag->object)
      .map([](anthropic::CacheControlFields f) { return anthropic::CacheControl{f.ttl}; });
}

// The spellings must follow the order of the variant: "base64" is index 0 for Base64 and "url"
// index 1 for Url. The compiler does not check this pairing, here or in the readers below.
Result<anthropic::ImageSource> Reader<anthropic::ImageSource>::read(const Node& node) {
  return anthropic::read_tagged<anthropic::ImageSource>(node, "internally tagged enum ImageSource",
                                                        {"base64", "url"});
}

// Base64 and Text have the same field names, so swapping their spellings would still compile, but
// each would then insist on the other's media type.
Result<anthropic::DocumentSource> Reader<anthropic::DocumentSource>::read(const Node& node) {
  return anthropic::read_tagged<anthropic::DocumentSource>(
      node, "internally tagged enum DocumentSource", {"base64", "text", "url"});
}

Result<anthropic::ToolResultContent> Reader<anthropic::ToolResultContent>::read(const Node& node) {
  return anthropic::read_tagged<anthropic::ToolResultContent>(
      node, "internally tagged enum ToolResultContent", {"text", "image"});
}

// Seven spellings for the seven alternatives, in the order of Content::value. A new alternative
// needs its spelling at the same position, and one inserted in the middle shifts those after it.
Result<anthropic::Content> Reader<anthropic::Content>::read(const Node& node) {
  return anthropic::read_tagged<anthropic::Content>(
      node, "internally tagged enum Content",
      {"text", "image", "tool_use", "tool_result", "document", "thinking", "redacted_thinking"});
}

}  // namespace quorl::json
