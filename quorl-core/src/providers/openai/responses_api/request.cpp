/*
 * Builds the request body as a JSON tree and turns that tree into text. The body writer walks the
 * input list and hands each item to `write_content`, which picks the writer for the kind the item
 * holds; those writers fill an object passed by reference, or return one for `array_of` to
 * collect. The order of the assignments is the order of the keys, so moving a line changes the
 * bytes that are sent. Both text forms start from the same tree and differ in the final dump.
 */
#include "providers/openai/responses_api/request.hpp"

#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "json/json_utils.hpp"

namespace quorl::providers::openai::responses_api {
namespace {

using json::Value;

// A single element still gives an array of one, so the JSON shape does not depend on the length of
// the list.
template <class T, class F>
Value array_of(const quorl::completion::OneOrMany<T>& list, F write) {
  Value out = Value::array();
  for (const auto& element : list) out.push_back(write(element));
  return out;
}

Value write_system_content(const SystemContent& c) {
  Value out = Value::object();
  out["type"] = "input_text";
  out["text"] = c.text;
  return out;
}

Value write_user_content(const UserContent& c) {
  Value out = Value::object();
  // Each overload writes into the caller's object through the reference. A kind added to the
  // variant without an overload here stops `std::visit` from compiling, so it cannot be forgotten
  // silently.
  struct Visitor {
    Value& out;
    void operator()(const UserContent::InputText& p) const {
      out["type"] = "input_text";
      out["text"] = p.text;
    }
    void operator()(const UserContent::InputImage& p) const {
      out["type"] = "input_image";
      out["image_url"] = p.image_url;
      out["detail"] = std::string(quorl::completion::json_name(p.detail));
    }
    void operator()(const UserContent::InputFile& p) const {
      out["type"] = "input_file";
      // The three are tested separately: with just `filename` set the part holds the type and
      // "filename", and with none set it is the type alone.
      if (p.file_url) out["file_url"] = *p.file_url;
      if (p.file_data) out["file_data"] = *p.file_data;
      if (p.filename) out["filename"] = *p.filename;
    }
    void operator()(const UserContent::Audio& p) const {
      out["type"] = "audio";
      out["input_audio"] = openai::completion::to_json(p.input_audio);
    }
    void operator()(const UserContent::Tool& p) const {
      out["type"] = "tool";
      out["tool_call_id"] = p.tool_call_id;
      out["output"] = p.output;
    }
  };
  std::visit(Visitor{out}, c.value);
  return out;
}

// The reasoning's own keys, after whatever `out` already holds.
void write_reasoning_fields(const OpenAIReasoning& r, Value& out) {
  out["id"] = r.id;
  out["summary"] = json::to_value(r.summary);
  if (r.encrypted_content) out["encrypted_content"] = *r.encrypted_content;
  if (r.status) out["status"] = json::to_value(*r.status);
}

// Tries two kinds and takes reasoning as what remains. A fourth kind in the variant would still
// compile, but the `std::get` below would throw for it, so it needs its own branch.
Value write_assistant_content(const AssistantContentType& c) {
  if (const auto* content = std::get_if<AssistantContent>(&c.value))
    return json::to_value(*content);
  if (const auto* call = std::get_if<OutputFunctionCall>(&c.value)) return json::to_value(*call);
  Value out = Value::object();
  write_reasoning_fields(std::get<OpenAIReasoning>(c.value), out);
  return out;
}

void write_message(const Message& m, Value& out) {
  out["type"] = "message";
  struct Visitor {
    Value& out;
    void operator()(const Message::System& s) const {
      out["role"] = "system";
      out["content"] = array_of(s.content, write_system_content);
      if (s.name) out["name"] = *s.name;
    }
    void operator()(const Message::User& u) const {
      out["role"] = "user";
      out["content"] = array_of(u.content, write_user_content);
      if (u.name) out["name"] = *u.name;
    }
    void operator()(const Message::Assistant& a) const {
      out["role"] = "assistant";
      out["content"] = array_of(a.content, write_assistant_content);
      if (!a.id.empty()) out["id"] = a.id;
      if (a.name) out["name"] = *a.name;
      out["status"] = json::to_value(a.status);
    }
    void operator()(const Message::ToolOutput& t) const {
      out["role"] = "tool";
      out["tool_call_id"] = t.tool_call_id;
      out["output"] = t.output;
    }
  };
  std::visit(Visitor{out}, m.value);
}

Value write_content(const InputContent& content) {
  Value out = Value::object();
  struct Visitor {
    Value& out;
    void operator()(const Message& m) const { write_message(m, out); }
    void operator()(const OpenAIReasoning& r) const {
      out["type"] = "reasoning";
      write_reasoning_fields(r, out);
    }
    void operator()(const OutputFunctionCall& call) const {
      out["type"] = "function_call";
      // Held in a local because both loop iterators must come from one object; calling `to_value`
      // twice would compare iterators of two temporaries.
      const Value fields = json::to_value(call);
      for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
    }
    void operator()(const ToolResult& r) const {
      out["type"] = "function_call_output";
      out["call_id"] = r.call_id;
      out["output"] = r.output;
      out["status"] = json::to_value(r.status);
    }
  };
  std::visit(Visitor{out}, content.value);
  return out;
}

}  // namespace

std::string_view json_name(Role role) {
  switch (role) {
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::System:
      return "system";
  }
  // Reached just for a value outside the enumerators.
  return "";
}

Value to_json(const InputItem& item) {
  Value out = write_content(item.content);
  // A message has already written its own role, so `item.role` changes nothing there; a function
  // call with `Role::Assistant` set ends with "role": "assistant".
  if (item.role && !out.contains("role")) out["role"] = std::string(json_name(*item.role));
  return out;
}

Value to_json(const CompletionRequest& r, std::optional<Value> tools) {
  Value out = Value::object();
  // Room for every member added below, so that adding one never copies the input items.
  json::reserve_members(out, 16);
  // The lambda is needed because `to_json` is overloaded, and its bare name would not let the
  // template deduce the type of `write`.
  out["input"] = array_of(r.input, [](const InputItem& item) { return to_json(item); });
  out["model"] = r.model;
  if (r.instructions) out["instructions"] = *r.instructions;
  if (r.max_output_tokens) out["max_output_tokens"] = *r.max_output_tokens;
  // Tests presence, not the value: a set `false` is written as "stream": false, just as a token
  // limit of 0 above is written as 0.
  if (r.stream) out["stream"] = *r.stream;
  if (r.temperature) out["temperature"] = *r.temperature;
  if (r.tool_choice)
    out["tool_choice"] = std::string(openai::completion::json_name(*r.tool_choice));
  // A given value is written even when it is an empty array, whereas an empty `r.tools` leaves the
  // key out. It is moved in, so a long tool list is not copied again.
  if (tools) {
    out["tools"] = std::move(*tools);
  } else if (!r.tools.empty()) {
    Value array = Value::array();
    for (const auto& tool : r.tools) array.push_back(to_json(tool));
    out["tools"] = std::move(array);
  }
  write_additional_parameters(r.additional_parameters, out);
  return out;
}

std::string write_compact(const CompletionRequest& request) { return json::dump(to_json(request)); }

// The `replace` handler puts U+FFFD in place of invalid UTF-8, where the library's default would
// throw; `false` leaves non-ASCII text unescaped.
std::string write_indented(const CompletionRequest& request) {
  return to_json(request).dump(2, ' ', false, Value::error_handler_t::replace);
}

}  // namespace quorl::providers::openai::responses_api
