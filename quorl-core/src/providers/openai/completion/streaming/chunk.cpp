#include "providers/openai/completion/streaming/chunk.hpp"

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

json::Result<StreamingCompletionChunk> read_chunk(std::string_view data) {
  return json::from_str<StreamingCompletionChunk>(data);
}

}  // namespace quorl::providers::openai::completion::streaming
