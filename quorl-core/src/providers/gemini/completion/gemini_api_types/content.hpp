// Contents and parts of the generate-content protocol, in both directions: the request body
// carries them, and every streamed candidate's "content" is read into them.
//
// Writing: camelCase keys in table order; a content's "role" and a file reference's "mimeType"
// are written as null when absent, other absent members are left out. A part is written as
// "thought", "thoughtSignature", its kind key, then the entries of its additional parameters
// flattened into the part (a key that repeats one of the part's own is written twice).
//
// Reading: exact keys; unknown keys skipped, except in a part, which keeps them as additional
// parameters; a key of a record given twice fails; a missing required key fails; null reads as
// absent for optional members. A part's kind is the first kind key that arrived; the keys after
// it (a second kind key included) become additional parameters, which are always present (maybe
// empty) after a read. Readers work on the parsed chunk in place; only the texts and JSON values
// a record keeps are copied out of it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "json/text_writer.hpp"
#include "json/value.hpp"
#include "providers/gemini/code_execution.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {

using code_execution::CodeExecutionResult;
using code_execution::ExecutableCode;

enum class Role { User, Model };

struct Blob {
  std::string mime_type;
  std::string data;  // base64 text on the wire, passed through unchanged
  friend bool operator==(const Blob&, const Blob&) = default;
};

struct FileData {
  std::optional<std::string> mime_type;  // written as null when absent
  std::string file_uri;
  friend bool operator==(const FileData&, const FileData&) = default;
};

struct FunctionCall {
  std::string name;
  json::Value args;  // null when missing; the service leaves it out for a call without arguments
  // The service's id for the call, when it gives one; its response carries it back.
  std::optional<std::string> id;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

struct FunctionResponseInlineData {
  std::string mime_type;
  std::string data;
  std::optional<std::string> display_name;
  friend bool operator==(const FunctionResponseInlineData&,
                         const FunctionResponseInlineData&) = default;
};

// Neither member is required; both may be present.
struct FunctionResponsePart {
  std::optional<FunctionResponseInlineData> inline_data;
  std::optional<FileData> file_data;
  friend bool operator==(const FunctionResponsePart&, const FunctionResponsePart&) = default;
};

struct FunctionResponse {
  std::string name;
  std::optional<json::Value> response;
  std::optional<std::vector<FunctionResponsePart>> parts;
  std::optional<std::string> id;  // the id of the call answered, when it had one
  friend bool operator==(const FunctionResponse&, const FunctionResponse&) = default;
};

struct PartKind {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // In the order of the kinds' numbers: text, inlineData, functionCall, functionResponse,
  // fileData, executableCode, codeExecutionResult.
  std::variant<Text, Blob, FunctionCall, FunctionResponse, FileData, ExecutableCode,
               CodeExecutionResult>
      value;
  friend bool operator==(const PartKind&, const PartKind&) = default;
};

struct Part {
  std::optional<bool> thought;
  std::optional<std::string> thought_signature;
  PartKind part;
  // An object whose entries are written as further keys of the part; null or absent writes
  // nothing; anything else cannot be written.
  std::optional<json::Value> additional_params;
  friend bool operator==(const Part&, const Part&) = default;
};

struct Content {
  std::vector<Part> parts;   // a missing key reads as empty; null fails
  std::optional<Role> role;  // written as null when absent
  friend bool operator==(const Content&, const Content&) = default;
};

// Appends the content's JSON to `out`. Fails only for a part whose additional parameters are
// neither an object nor null: "can only flatten structs and maps (got a string)"; `out` is then
// left with a partial value and must be dropped.
tl::expected<void, json::Error> write(json::TextWriter& out, const Content& content);
// The same with the first part given as its compact text, written before from content.parts[0].
tl::expected<void, json::Error> write(json::TextWriter& out, const Content& content,
                                      std::string_view first_part);
tl::expected<void, json::Error> write(json::TextWriter& out, const Part& part);

json::Value to_value(const Blob& v);
json::Value to_value(const FileData& v);
json::Value to_value(const FunctionCall& v);
json::Value to_value(const FunctionResponseInlineData& v);
json::Value to_value(const FunctionResponsePart& v);
json::Value to_value(const FunctionResponse& v);

// Diagnostic renderings, for the warning about a part of an unsupported kind.
std::string debug(const PartKind& v);
std::string debug(const Part& v);

constexpr auto json_variants(const Role*) {
  return json::variants(std::pair{"user", Role::User}, std::pair{"model", Role::Model});
}

constexpr auto json_fields(const Blob*) {
  return json::record("Blob", json::field("mimeType", &Blob::mime_type),
                      json::field("data", &Blob::data));
}

constexpr auto json_fields(const FileData*) {
  return json::record("FileData", json::field("mimeType", &FileData::mime_type),
                      json::field("fileUri", &FileData::file_uri));
}

constexpr auto json_fields(const FunctionCall*) {
  return json::record("FunctionCall", json::field("name", &FunctionCall::name),
                      json::field("args", &FunctionCall::args).or_default(),
                      json::field("id", &FunctionCall::id));
}

constexpr auto json_fields(const FunctionResponseInlineData*) {
  return json::record("FunctionResponseInlineData",
                      json::field("mimeType", &FunctionResponseInlineData::mime_type),
                      json::field("data", &FunctionResponseInlineData::data),
                      json::field("displayName", &FunctionResponseInlineData::display_name));
}

constexpr auto json_fields(const FunctionResponsePart*) {
  return json::record("FunctionResponsePart",
                      json::field("inlineData", &FunctionResponsePart::inline_data),
                      json::field("fileData", &FunctionResponsePart::file_data));
}

constexpr auto json_fields(const FunctionResponse*) {
  return json::record("FunctionResponse", json::field("name", &FunctionResponse::name),
                      json::field("response", &FunctionResponse::response),
                      json::field("parts", &FunctionResponse::parts),
                      json::field("id", &FunctionResponse::id));
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types

namespace quorl::json {
template <>
struct Reader<providers::gemini::completion::gemini_api_types::Part> {
  static Result<providers::gemini::completion::gemini_api_types::Part> read(const Node& node);
};
}  // namespace quorl::json

namespace quorl::providers::gemini::completion::gemini_api_types {

constexpr auto json_fields(const Content*) {
  return json::record("Content", json::field("parts", &Content::parts).or_default(),
                      json::field("role", &Content::role));
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types
