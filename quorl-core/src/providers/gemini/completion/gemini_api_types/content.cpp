/*
 * Converts contents and parts between structs and JSON, and renders parts for diagnostics. Writing
 * goes from content to part to payload_value, which picks a to_value overload by kind. Reading
 * starts in Reader<Part>, which sorts a part's members and hands the payload to read_payload. Both
 * directions rely on one number per kind, its index in PartKind's variant.
 */
#include "providers/gemini/completion/gemini_api_types/content.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/debug_text.hpp"
#include "json/dump.hpp"
#include "json/flatten.hpp"
#include "json/write.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {
namespace {

// Entry k names variant alternative k, and case k in read_payload reads it. The three must change
// together: functionCall is 2 in each, and a swap would write a payload under the wrong key.
constexpr std::array<std::string_view, 7> kKindKeys = {
    "text",     "inlineData",     "functionCall",       "functionResponse",
    "fileData", "executableCode", "codeExecutionResult"};

std::string_view kind_key(const PartKind& kind) { return kKindKeys[kind.value.index()]; }

// std::visit needs an overload for every alternative, so a kind added to the variant does not
// compile until it is handled here. The two code-execution records go through json::to_value, the
// other records through the overloads below.
json::Value payload_value(const PartKind& kind) {
  struct Visitor {
    json::Value operator()(const PartKind::Text& v) const { return json::Value(v.text); }
    json::Value operator()(const Blob& v) const { return to_value(v); }
    json::Value operator()(const FunctionCall& v) const { return to_value(v); }
    json::Value operator()(const FunctionResponse& v) const { return to_value(v); }
    json::Value operator()(const FileData& v) const { return to_value(v); }
    json::Value operator()(const ExecutableCode& v) const { return json::to_value(v); }
    json::Value operator()(const CodeExecutionResult& v) const { return json::to_value(v); }
  };
  return std::visit(Visitor{}, kind.value);
}

// `kind` is an index into kKindKeys.
json::Result<PartKind> read_payload(std::size_t kind, const json::Node& node) {
  // Lifts a typed result into PartKind: the payload's type selects the variant alternative, and an
  // error passes through unchanged.
  auto wrap = [](auto result) -> json::Result<PartKind> {
    if (!result) return tl::unexpected(std::move(result.error()));
    return PartKind{std::move(*result)};
  };
  switch (kind) {
    // Text is handled apart because its payload is a bare string, which has to be put into
    // PartKind::Text by hand.
    case 0: {
      auto text = json::read<std::string>(node);
      if (!text) return tl::unexpected(std::move(text.error()));
      return PartKind{PartKind::Text{std::move(*text)}};
    }
    case 1:
      return wrap(json::read<Blob>(node));
    case 2:
      return wrap(json::read<FunctionCall>(node));
    case 3:
      return wrap(json::read<FunctionResponse>(node));
    case 4:
      return wrap(json::read<FileData>(node));
    case 5:
      return wrap(json::read<ExecutableCode>(node));
    // Takes index 6, the last kind; the caller passes no number beyond the table.
    default:
      return wrap(json::read<CodeExecutionResult>(node));
  }
}

std::string debug_optional_text(const std::optional<std::string>& v) {
  return v ? "Some(" + json::debug_quote(*v) + ")" : std::string("None");
}

std::string debug_value(const json::Value& v) { return json::dump(v); }

std::string debug(const Blob& v) {
  return "Blob { mime_type: " + json::debug_quote(v.mime_type) +
         ", data: " + json::debug_quote(v.data) + " }";
}

std::string debug(const FileData& v) {
  return "FileData { mime_type: " + debug_optional_text(v.mime_type) +
         ", file_uri: " + json::debug_quote(v.file_uri) + " }";
}

// The call's id is not part of the rendering.
std::string debug(const FunctionCall& v) {
  return "FunctionCall { name: " + json::debug_quote(v.name) + ", args: " + debug_value(v.args) +
         " }";
}

std::string debug(const FunctionResponse& v) {
  std::string parts = "None";
  // Borrows the array that to_value builds, so parts appear here in their wire form.
  if (v.parts) parts = "Some(" + json::dump(to_value(v)["parts"]) + ")";
  return "FunctionResponse { name: " + json::debug_quote(v.name) + ", response: " +
         (v.response ? "Some(" + debug_value(*v.response) + ")" : std::string("None")) +
         ", parts: " + parts + " }";
}

}  // namespace

json::Value to_value(const Blob& v) {
  json::Value out = json::Value::object();
  out["mimeType"] = v.mime_type;
  out["data"] = v.data;
  return out;
}

json::Value to_value(const FileData& v) {
  json::Value out = json::Value::object();
  out["mimeType"] = v.mime_type ? json::Value(*v.mime_type) : json::Value();
  out["fileUri"] = v.file_uri;
  return out;
}

// Null arguments are still written, as "args": null, while an absent id leaves no key.
json::Value to_value(const FunctionCall& v) {
  json::Value out = json::Value::object();
  out["name"] = v.name;
  out["args"] = v.args;
  if (v.id) out["id"] = *v.id;
  return out;
}

json::Value to_value(const FunctionResponseInlineData& v) {
  json::Value out = json::Value::object();
  out["mimeType"] = v.mime_type;
  out["data"] = v.data;
  if (v.display_name) out["displayName"] = *v.display_name;
  return out;
}

// With neither member set the result is {}.
json::Value to_value(const FunctionResponsePart& v) {
  json::Value out = json::Value::object();
  if (v.inline_data) out["inlineData"] = to_value(*v.inline_data);
  if (v.file_data) out["fileData"] = to_value(*v.file_data);
  return out;
}

json::Value to_value(const FunctionResponse& v) {
  json::Value out = json::Value::object();
  out["name"] = v.name;
  if (v.response) out["response"] = *v.response;
  // A present but empty list writes "parts": [], an absent one no key.
  if (v.parts) {
    json::Value parts = json::Value::array();
    for (const auto& p : *v.parts) parts.push_back(to_value(p));
    out["parts"] = std::move(parts);
  }
  if (v.id) out["id"] = *v.id;
  return out;
}

tl::expected<void, json::Error> write(json::TextWriter& out, const Part& part) {
  out.begin_object();
  // Presence decides, not the value: a stored false is written too.
  if (part.thought) out.key("thought").boolean(*part.thought);
  if (part.thought_signature) out.key("thoughtSignature").string(*part.thought_signature);
  out.key(kind_key(part.part)).value(payload_value(part.part));
  if (part.additional_params && !part.additional_params->is_null()) {
    const json::Value& extra = *part.additional_params;
    // The object is already open and the kind written at this point, which is why a failure leaves
    // partial output.
    if (!extra.is_object()) {
      return tl::unexpected(json::Error("can only flatten structs and maps (got " +
                                        json::flatten_kind_name(extra) + ")"));
    }
    // Entries follow the kind wherever they stood when read: {"x":1,"text":"a"} is written back as
    // {"text":"a","x":1}.
    for (auto it = extra.begin(); it != extra.end(); ++it) out.key(it.key()).value(it.value());
  }
  out.end_object();
  return {};
}

// The empty view stands for no prepared first part.
tl::expected<void, json::Error> write(json::TextWriter& out, const Content& content) {
  return write(out, content, {});
}

tl::expected<void, json::Error> write(json::TextWriter& out, const Content& content,
                                      std::string_view first_part) {
  out.begin_object().key("parts").begin_array();
  for (std::size_t k = 0; k < content.parts.size(); ++k) {
    // Prepared text replaces only part 0 and goes out raw, without a check against parts[0]. With
    // no parts it is ignored.
    if (k == 0 && !first_part.empty()) {
      out.raw(first_part);
      continue;
    }
    auto written = write(out, content.parts[k]);
    if (!written) return written;
  }
  out.end_array().key("role");
  if (content.role) {
    out.string(*content.role == Role::User ? "user" : "model");
  } else {
    out.null();
  }
  out.end_object();
  return {};
}

// The outer name is the kind, the inner one the payload's type, as in InlineData(Blob { ... }).
std::string debug(const PartKind& v) {
  struct Visitor {
    std::string operator()(const PartKind::Text& t) const {
      return "Text(" + json::debug_quote(t.text) + ")";
    }
    std::string operator()(const Blob& b) const { return "InlineData(" + debug(b) + ")"; }
    std::string operator()(const FunctionCall& f) const { return "FunctionCall(" + debug(f) + ")"; }
    std::string operator()(const FunctionResponse& f) const {
      return "FunctionResponse(" + debug(f) + ")";
    }
    std::string operator()(const FileData& f) const { return "FileData(" + debug(f) + ")"; }
    std::string operator()(const ExecutableCode& e) const {
      return "ExecutableCode(" + code_execution::debug(e) + ")";
    }
    std::string operator()(const CodeExecutionResult& r) const {
      return "CodeExecutionResult(" + code_execution::debug(r) + ")";
    }
  };
  return std::visit(Visitor{}, v.value);
}

std::string debug(const Part& v) {
  return "Part { thought: " +
         (v.thought ? "Some(" + std::string(*v.thought ? "true" : "false") + ")"
                    : std::string("None")) +
         ", thought_signature: " + debug_optional_text(v.thought_signature) +
         ", part: " + debug(v.part) + ", additional_params: " +
         (v.additional_params ? "Some(" + debug_value(*v.additional_params) + ")"
                              : std::string("None")) +
         " }";
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types

namespace quorl::json {

using providers::gemini::completion::gemini_api_types::Part;

// Works in two passes: the first takes the thought members and sets the rest aside in arrival
// order, the second finds the kind among those. What is left becomes the additional parameters.
// From {"text":"a","x":1,"fileData":{}} come Text "a" and the extras x and fileData, the latter
// unchecked.
Result<Part> Reader<Part>::read(const Node& node) {
  using namespace providers::gemini::completion::gemini_api_types;
  if (!node.is_object()) return tl::unexpected(node.invalid_type("struct Part"));
  Part out;
  bool seen_thought = false;
  bool seen_signature = false;
  std::vector<Node::Member> aside;
  for (auto& member : node.members()) {
    if (member.key == "thought" || member.key == "thoughtSignature") {
      // Separate flags are needed because null leaves the optional empty:
      // {"thought":null,"thought":true} must still fail as a duplicate.
      bool& seen = member.key == "thought" ? seen_thought : seen_signature;
      if (seen) return tl::unexpected(node.duplicate_field(member));
      seen = true;
      if (member.key == "thought") {
        auto v = json::read<std::optional<bool>>(member.value);
        if (!v) return tl::unexpected(std::move(v.error()));
        out.thought = *v;
      } else {
        auto v = json::read<std::optional<std::string>>(member.value);
        if (!v) return tl::unexpected(std::move(v.error()));
        out.thought_signature = std::move(*v);
      }
      continue;
    }
    aside.push_back(std::move(member));
  }
  std::optional<std::size_t> taken;
  // Members form the outer loop, so arrival order beats table order: fileData before text gives a
  // FileData part. A payload that does not read fails the part; no later kind key is tried.
  for (std::size_t i = 0; i < aside.size() && !taken; ++i) {
    for (std::size_t k = 0; k < kKindKeys.size(); ++k) {
      if (aside[i].key != kKindKeys[k]) continue;
      auto kind = read_payload(k, aside[i].value);
      if (!kind) return tl::unexpected(std::move(kind.error()));
      out.part = std::move(*kind);
      // Ends the outer loop through its condition, since the break leaves only the inner one.
      taken = i;
      break;
    }
  }
  // Also the result for {} and for a part holding nothing but thought members.
  if (!taken) {
    return tl::unexpected(node.custom("no variant of enum PartKind found in flattened data"));
  }
  Value extra = Value::object();
  for (std::size_t i = 0; i < aside.size(); ++i) {
    // Skips by position, not by key, so a repeated kind key survives as an extra:
    // {"text":"a","text":"b"} gives Text "a" and the extra text "b". Unknown keys ahead of the
    // kind are kept as well.
    if (i == *taken) continue;
    // A repeated key keeps its first place and takes its last value.
    extra[std::string(aside[i].key)] = aside[i].value.value();
  }
  // Set even when empty, so a part read from {"text":"a"} does not compare equal to one built
  // without additional parameters, though both are written alike.
  out.additional_params = std::move(extra);
  return out;
}

}  // namespace quorl::json
