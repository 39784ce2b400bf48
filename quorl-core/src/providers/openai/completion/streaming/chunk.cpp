#include "providers/openai/completion/streaming/chunk.hpp"

#include <optional>
#include <string>
#include <vector>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "json/plain_scanner.hpp"

namespace quorl::json {

Result<providers::openai::completion::streaming::FinishReason>
Reader<providers::openai::completion::streaming::FinishReason>::read(const Node& node) {
  if (!node.is_string()) {
    return tl::unexpected(
        node.buffered().custom("data did not match any variant of untagged enum FinishReason"));
  }
  return Reader<std::string>::read(node).map([](std::string text) {
    return providers::openai::completion::streaming::FinishReason{std::move(text)};
  });
}

}  // namespace quorl::json

namespace quorl::providers::openai::completion::streaming {

json::Result<std::vector<StreamingToolCall>> read_tool_calls(const json::Node& node) {
  if (node.is_null()) return std::vector<StreamingToolCall>();
  return json::read<std::vector<StreamingToolCall>>(node);
}

json::Result<std::optional<std::string>> read_arguments(const json::Node& node) {
  if (node.is_null()) return std::nullopt;
  if (node.is_object()) return json::dump(node.value());
  return json::read<std::string>(node);
}

json::Result<std::optional<StreamingFunction>> read_older_call(std::string_view data) {
  auto document = json::Document::parse(data);
  if (!document) return tl::unexpected(std::move(document.error()));
  const json::Node root = document->root();
  auto choices = root.is_object() ? root.find("choices") : std::nullopt;
  if (!choices || !choices->is_array() || choices->size() == 0) return std::nullopt;
  const json::Node choice = choices->element(0);
  auto delta = choice.is_object() ? choice.find("delta") : std::nullopt;
  auto call = delta && delta->is_object() ? delta->find("function_call") : std::nullopt;
  if (!call || call->is_null()) return std::nullopt;
  return json::read<StreamingFunction>(*call);
}

namespace {

// Reads the chunk through the plain scanner, giving up (none) wherever the full reader could
// read differently or fail: usage records, tool-call fragments in their array form, anything
// the scanner declines.
class DeltaChunkReader {
 public:
  explicit DeltaChunkReader(std::string_view text) : s_(text) {}

  std::optional<StreamingCompletionChunk> chunk() {
    StreamingCompletionChunk chunk;
    bool has_choices = false;
    const bool read = s_.object([&](std::string_view key) {
      if (key == "choices") {
        has_choices = true;
        return choices(chunk.choices);
      }
      // A usage record goes through the full reader; null means none.
      if (key == "usage") return s_.null();
      return s_.skip_value();
    });
    if (!read || !has_choices || !s_.at_end()) return std::nullopt;
    return chunk;
  }

 private:
  bool choices(std::vector<StreamingChoice>& out) {
    return s_.array([&] {
      StreamingChoice choice;
      bool has_delta = false;
      const bool read = s_.object([&](std::string_view key) {
        if (key == "delta") {
          has_delta = true;
          return delta(choice.delta);
        }
        if (key == "finish_reason") {
          std::optional<std::string> text;
          if (!s_.optional_string(text)) return false;
          if (text) choice.finish_reason = FinishReason{std::move(*text)};
          return true;
        }
        return s_.skip_value();
      });
      if (!read || !has_delta) return false;
      out.push_back(std::move(choice));
      return true;
    });
  }

  bool delta(StreamingDelta& out) {
    return s_.object([&](std::string_view key) {
      if (key == "content") return s_.optional_string(out.content);
      if (key == "reasoning_content") return s_.optional_string(out.reasoning_content);
      if (key == "tool_calls") {
        if (s_.at('n')) return s_.null();
        return s_.array([&] { return tool_call(out.tool_calls); });
      }
      // The older single call goes through the full reader; null means none.
      if (key == "function_call") return s_.at('n') && s_.null();
      return s_.skip_value();
    });
  }

  bool tool_call(std::vector<StreamingToolCall>& out) {
    StreamingToolCall call;
    bool has_index = false;
    bool has_function = false;
    const bool read = s_.object([&](std::string_view key) {
      if (key == "index") {
        has_index = true;
        return s_.unsigned_integer(call.index);
      }
      if (key == "id") return s_.optional_string(call.id);
      if (key == "function") {
        has_function = true;
        return s_.object([&](std::string_view inner) {
          if (inner == "name") return s_.optional_string(call.function.name);
          if (inner == "arguments") return s_.optional_string(call.function.arguments);
          return s_.skip_value();
        });
      }
      return s_.skip_value();
    });
    if (!read || !has_index || !has_function) return false;
    out.push_back(std::move(call));
    return true;
  }

  json::PlainScanner s_;
};

}  // namespace

std::optional<StreamingCompletionChunk> read_delta_chunk(std::string_view data) {
  return DeltaChunkReader(data).chunk();
}

json::Result<StreamingCompletionChunk> read_chunk(std::string_view data) {
  if (auto chunk = read_delta_chunk(data)) return std::move(*chunk);
  return json::from_str<StreamingCompletionChunk>(data);
}

}  // namespace quorl::providers::openai::completion::streaming
