// The neutral JSON form of messages and content items.
#include <fmt/format.h>

#include "completion/message.hpp"

namespace quorl::completion {
namespace {

// Gives JSON null for an absent text, for the records that keep the key in place whether or not it
// has a value.
Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

// Media records take their extra parameters into their own object, after their own keys.
json::Result<Value> flatten_params(Value out, const std::optional<Value>& params) {
  // Absent and null parameters both mean there is nothing to add, so neither is an error.
  if (!params || params->is_null()) return out;
  if (!params->is_object()) {
    // The integer test must come before the general number test, which also accepts integers;
    // otherwise 5 would be reported as a float. Objects and null are already handled, so an array
    // such as [1] falls through to "a sequence".
    std::string_view kind = params->is_boolean()          ? "a boolean"
                            : params->is_number_integer() ? "an integer"
                            : params->is_number()         ? "a float"
                            : params->is_string()         ? "a string"
                                                          : "a sequence";
    return tl::unexpected(
        json::Error(fmt::format("can only flatten structs and maps (got {})", kind)));
  }
  // Keys are assigned one by one, so a parameter named like a key already in the object replaces
  // that key's value.
  for (auto it = params->begin(); it != params->end(); ++it) out[it.key()] = it.value();
  return out;
}

// The caller chooses the starting object: empty for the bare record, or already tagged for a
// content item. Data is always written, while media_type and detail appear only when set.
// Flattening comes last because it works on the finished object and is the one step that can fail.
template <class Media>
json::Result<Value> media(Value out, const Media& v) {
  out["data"] = to_json(v.data);
  if (v.media_type) out["media_type"] = std::string(json_name(*v.media_type));
  // Checked at compile time, so records without a detail member can use the same template.
  if constexpr (requires { v.detail; }) {
    if (v.detail) out["detail"] = std::string(json_name(*v.detail));
  }
  return flatten_params(std::move(out), v.additional_params);
}

Value tagged(std::string_view type) {
  Value out = Value::object();
  out["type"] = std::string(type);
  return out;
}

// The tagged form, {"type":"text","text":"hi"}, used inside user messages and tool results.
// Assistant text goes through to_json(const Text&) instead, which writes no type.
json::Result<Value> text_item(const Text& v) {
  Value out = tagged("text");
  out["text"] = v.text;
  return out;
}

}  // namespace

// Has the same object shape that json_fields for Text reads back.
Value to_json(const Text& v) {
  Value out = Value::object();
  out["text"] = v.text;
  return out;
}

// A kind with content becomes a type and a value, such as {"type":"url","value":"..."}. Unknown
// has nothing to hold and writes the type alone.
Value to_json(const DocumentSourceKind& v) {
  struct Visitor {
    Value operator()(const DocumentSourceKind::Url& s) const { return with("url", s.value); }
    Value operator()(const DocumentSourceKind::Base64& s) const { return with("base64", s.value); }
    Value operator()(const DocumentSourceKind::Raw& s) const {
      Value bytes = Value::array();
      // Each byte becomes a JSON number, so the bytes 1 and 255 give
      // {"type":"raw","value":[1,255]}, not encoded text.
      for (std::uint8_t b : s.value) bytes.push_back(b);
      return with("raw", std::move(bytes));
    }
    Value operator()(const DocumentSourceKind::String& s) const { return with("string", s.value); }
    Value operator()(const DocumentSourceKind::Unknown&) const { return tagged("unknown"); }
    static Value with(std::string_view type, Value value) {
      Value out = tagged(type);
      out["value"] = std::move(value);
      return out;
    }
  };
  return std::visit(Visitor{}, v.value);
}

// These four start from an empty object and so carry no type. The visitors for user and
// tool-result content call media directly with a tagged object.
json::Result<Value> to_json(const Image& v) { return media(Value::object(), v); }
json::Result<Value> to_json(const Audio& v) { return media(Value::object(), v); }
json::Result<Value> to_json(const Video& v) { return media(Value::object(), v); }
json::Result<Value> to_json(const Document& v) { return media(Value::object(), v); }

Value to_json(const ToolFunction& v) {
  Value out = Value::object();
  out["name"] = v.name;
  out["arguments"] = v.arguments;
  return out;
}

// Absent optionals are written as null, so all five keys are always there. The additional
// parameters stay nested under their own key instead of being flattened, so they may be any JSON
// value and this conversion has no failure to report.
Value to_json(const ToolCall& v) {
  Value out = Value::object();
  out["id"] = v.id;
  out["call_id"] = optional_text(v.call_id);
  out["function"] = to_json(v.function);
  out["signature"] = optional_text(v.signature);
  out["additional_params"] = v.additional_params ? *v.additional_params : Value();
  return out;
}

// Each block is a type with a content. For text and redacted blocks the content is an object, for
// encrypted and summary blocks a plain string: {"type":"summary","content":"..."}.
Value to_json(const ReasoningContent& v) {
  struct Visitor {
    Value operator()(const ReasoningContent::Text& c) const {
      Value content = Value::object();
      content["text"] = c.text;
      // Left out when absent, whereas a tool call writes its missing signature as null.
      if (c.signature) content["signature"] = *c.signature;
      return with("text", std::move(content));
    }
    Value operator()(const ReasoningContent::Encrypted& c) const {
      return with("encrypted", c.value);
    }
    Value operator()(const ReasoningContent::Redacted& c) const {
      Value content = Value::object();
      content["data"] = c.data;
      return with("redacted", std::move(content));
    }
    Value operator()(const ReasoningContent::Summary& c) const { return with("summary", c.value); }
    static Value with(std::string_view type, Value content) {
      Value out = tagged(type);
      out["content"] = std::move(content);
      return out;
    }
  };
  return std::visit(Visitor{}, v.value);
}

// The id is null when absent, and a record without blocks still writes an empty array.
Value to_json(const Reasoning& v) {
  Value out = Value::object();
  out["id"] = optional_text(v.id);
  Value content = Value::array();
  for (const auto& block : v.content) content.push_back(to_json(block));
  out["content"] = std::move(content);
  return out;
}

// Both visitor overloads return a Result, although text cannot fail, because std::visit needs one
// return type for all alternatives.
json::Result<Value> to_json(const ToolResultContent& v) {
  struct Visitor {
    json::Result<Value> operator()(const Text& t) const { return text_item(t); }
    json::Result<Value> operator()(const Image& i) const { return media(tagged("image"), i); }
  };
  return std::visit(Visitor{}, v.value);
}

json::Result<Value> to_json(const ToolResult& v) {
  // The items are converted first, so a bad image inside the result returns its error unchanged
  // before anything is built.
  auto content = to_json(v.content);
  if (!content) return content;
  Value out = Value::object();
  out["id"] = v.id;
  // Omitted when absent, unlike the call_id of a tool call, which is written as null.
  if (v.call_id) out["call_id"] = *v.call_id;
  out["content"] = std::move(*content);
  return out;
}

json::Result<Value> to_json(const UserContent& v) {
  struct Visitor {
    json::Result<Value> operator()(const Text& t) const { return text_item(t); }
    json::Result<Value> operator()(const ToolResult& r) const {
      auto body = to_json(r);
      if (!body) return body;
      Value out = tagged("toolresult");
      // The result's keys are copied beside the tag rather than nested under it:
      // {"type":"toolresult","id":"...","content":[...]}. A tool result has no type key of its
      // own, so the tag survives the copy.
      for (auto it = body->begin(); it != body->end(); ++it) out[it.key()] = it.value();
      return out;
    }
    json::Result<Value> operator()(const Image& m) const { return media(tagged("image"), m); }
    json::Result<Value> operator()(const Audio& m) const { return media(tagged("audio"), m); }
    json::Result<Value> operator()(const Video& m) const { return media(tagged("video"), m); }
    json::Result<Value> operator()(const Document& m) const { return media(tagged("document"), m); }
  };
  return std::visit(Visitor{}, v.value);
}

json::Result<Value> to_json(const AssistantContent& v) {
  // Assistant items carry no tag: their keys tell them apart.
  struct Visitor {
    json::Result<Value> operator()(const Text& t) const { return to_json(t); }
    json::Result<Value> operator()(const ToolCall& c) const { return to_json(c); }
    json::Result<Value> operator()(const Reasoning& r) const { return to_json(r); }
    // Uses the untagged image form, which a reader can recognise by its data key.
    json::Result<Value> operator()(const Image& i) const { return to_json(i); }
  };
  return std::visit(Visitor{}, v.value);
}

// System content is one string, while user and assistant content is an array even for a single
// item. An error from any item ends the conversion and is returned as it came.
json::Result<Value> to_json(const Message& v) {
  struct Visitor {
    json::Result<Value> operator()(const Message::System& m) const {
      Value out = Value::object();
      out["role"] = "system";
      out["content"] = m.content;
      return out;
    }
    json::Result<Value> operator()(const Message::User& m) const {
      auto content = to_json(m.content);
      if (!content) return content;
      Value out = Value::object();
      out["role"] = "user";
      out["content"] = std::move(*content);
      return out;
    }
    json::Result<Value> operator()(const Message::Assistant& m) const {
      auto content = to_json(m.content);
      if (!content) return content;
      Value out = Value::object();
      out["role"] = "assistant";
      // Written as null when the message has no id, so the key is present for every assistant
      // message.
      out["id"] = optional_text(m.id);
      out["content"] = std::move(*content);
      return out;
    }
  };
  return std::visit(Visitor{}, v.value);
}

}  // namespace quorl::completion
