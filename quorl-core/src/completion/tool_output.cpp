// A tool's output string turned into the content of its tool result.
#include "completion/message.hpp"
#include "json/dump.hpp"
#include "json/parse.hpp"
#include "text/utf8.hpp"

namespace quorl::completion {
namespace {

const Value* member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& v, const char* key) {
  const Value* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// An object describing one image: "type" "image", string "data" and string "mimeType".
std::optional<ToolResultContent> image_of(const Value& v) {
  const std::string* type = string_member(v, "type");
  const std::string* data = string_member(v, "data");
  const std::string* mime = string_member(v, "mimeType");
  if (!type || *type != "image" || !data || !mime) return std::nullopt;
  bool is_url = data->starts_with("http://") || data->starts_with("https://");
  Image image{is_url ? DocumentSourceKind::url(*data) : DocumentSourceKind::base64(*data),
              image_media_type_from_mime_type(*mime), std::nullopt, std::nullopt};
  return ToolResultContent{std::move(image)};
}

}  // namespace

OneOrMany<ToolResultContent> ToolResultContent::from_tool_output(std::string output) {
  // Output that is not UTF-8 would make every later JSON writer fail; it keeps U+FFFD instead.
  output = quorl::text::to_valid_utf8(output);
  auto parsed = json::parse(output);
  if (!parsed) return OneOrMany<ToolResultContent>::one({Text{std::move(output)}});
  const Value& v = *parsed;

  const Value* response = member(v, "response");
  const Value* parts = member(v, "parts");
  if (response || parts) {
    std::vector<ToolResultContent> items;
    if (response) items.push_back({Text{json::dump(*response)}});
    if (parts && parts->is_array()) {
      for (const auto& part : *parts) {
        if (auto image = image_of(part)) items.push_back(std::move(*image));
      }
    }
    if (auto list = OneOrMany<ToolResultContent>::many(std::move(items))) return *list;
  }
  if (auto image = image_of(v)) return OneOrMany<ToolResultContent>::one(std::move(*image));
  return OneOrMany<ToolResultContent>::one({Text{std::move(output)}});
}

}  // namespace quorl::completion
