/*
 * Reads one event's data text into a typed chunk, trying a cheap scan first and a full document
 * reading second. The scan may decline any text but never reports an error, so error messages come
 * from the full reading. The small `read_` functions are the field readers that the header's
 * record descriptions plug into that full reading, and decide which odd values are tolerated. The
 * older single function call is fetched apart, by parsing the text again.
 */
#include "providers/openai/completion/streaming/chunk.hpp"

#include <optional>
#include <string>
#include <vector>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "json/plain_scanner.hpp"
#include "telemetry/trace.hpp"

namespace quorl::json {

Result<providers::openai::completion::streaming::FinishReason>
Reader<providers::openai::completion::streaming::FinishReason>::read(const Node& node) {
  // Tested here so that a wrong type fails with this message instead of the string reader's own.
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
  // An object such as {"city": "Rome"} becomes its JSON text, the same form string fragments have.
  // Other non-string values fall through to the string reader and fail.
  if (node.is_object()) return json::dump(node.value());
  return json::read<std::string>(node);
}

json::Result<StreamingDelta> read_delta(const json::Node& node) {
  if (node.is_null()) return StreamingDelta();
  return json::read<StreamingDelta>(node);
}

json::Result<std::optional<std::string>> read_string_or_none(const json::Node& node) {
  if (!node.is_string()) return std::nullopt;
  return json::read<std::string>(node);
}

json::Result<std::optional<std::uint64_t>> read_count_or_none(const json::Node& node) {
  auto count = json::read<std::uint64_t>(node);
  // The strict read's error is dropped, so a bad count does not fail the chunk.
  if (!count) return std::nullopt;
  return *count;
}

namespace {

// The counts that read, where the usage as a whole does not.
std::optional<Usage> usage_in_part(const json::Node& node) {
  if (!node.is_object()) return std::nullopt;
  auto prompt = json::member_or_none<std::uint64_t>(node, "prompt_tokens");
  auto total = json::member_or_none<std::uint64_t>(node, "total_tokens");
  // With a prompt count of 12, a completion count of 30 and no readable total, the total becomes
  // 42.
  if (!total && prompt) {
    if (auto completion = json::member_or_none<std::uint64_t>(node, "completion_tokens"))
      total = *prompt + *completion;
  }
  // The prompt count has no substitute: a total alone is not enough to keep the usage.
  if (!prompt || !total) return std::nullopt;
  Usage usage{*prompt, *total, std::nullopt};
  // Details that are not an object are left unset, which differs from details whose cached count
  // does not read: those are kept with 0.
  if (auto details = node.find("prompt_tokens_details"); details && details->is_object()) {
    usage.prompt_tokens_details = PromptTokensDetails{
        json::member_or_none<std::uint64_t>(*details, "cached_tokens").value_or(0)};
  }
  return usage;
}

}  // namespace

json::Result<std::optional<Usage>> read_usage(const json::Node& node) {
  if (node.is_null()) return std::nullopt;
  auto usage = json::read<Usage>(node);
  if (usage) return *usage;
  // The answer stands without its usage.
  auto partial = usage_in_part(node);
  // Logged whether or not something was saved, with the strict reading's error, before the partial
  // result is returned as a success.
  telemetry::event(telemetry::Level::Warn, kStreamingTarget, "Usage read in part",
                   {{"error", usage.error().debug()},
                    {"usage", partial ? std::string("kept") : std::string("dropped")}});
  return partial;
}

json::Result<std::optional<StreamingFunction>> read_older_call(std::string_view data) {
  auto document = json::Document::parse(data);
  if (!document) return tl::unexpected(std::move(document.error()));
  const json::Node root = document->root();
  auto choices = root.is_object() ? root.find("choices") : std::nullopt;
  // The size test must precede `element(0)`, since a chunk may carry an empty list of choices.
  if (!choices || !choices->is_array() || choices->size() == 0) return std::nullopt;
  const json::Node choice = choices->element(0);
  auto delta = choice.is_object() ? choice.find("delta") : std::nullopt;
  auto call = delta && delta->is_object() ? delta->find("function_call") : std::nullopt;
  if (!call || call->is_null()) return std::nullopt;
  // Up to here an unexpected shape means "no older call"; from here a call that is present but
  // malformed is an error.
  return json::read<StreamingFunction>(*call);
}

namespace {

// Reads the chunk through the plain scanner, giving up (none) wherever the full reader could
// read differently or fail: usage records, tool-call fragments in their array form, anything
// the scanner declines.
class DeltaChunkReader {
 public:
  explicit DeltaChunkReader(std::string_view text) : s_(text) {}

  // Each callback returns whether its value was read, and false abandons the whole scan. The
  // members are filled in as the scan advances, so a partly filled chunk is discarded, not
  // returned.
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
    // Missing choices are left to the full reader, which reports the required key, and so is any
    // text remaining after the object.
    if (!read || !has_choices || !s_.at_end()) return std::nullopt;
    return chunk;
  }

 private:
  bool choices(std::vector<StreamingChoice>& out) {
    return s_.array([&] {
      StreamingChoice choice;
      const bool read = s_.object([&](std::string_view key) {
        if (key == "index") {
          if (s_.at('n')) return s_.null();
          // `emplace()` makes the count present before the scanner writes into it. If the number
          // is declined the choice is dropped with the chunk, so the placeholder never gets out.
          return s_.unsigned_integer(choice.index.emplace());
        }
        if (key == "delta") {
          if (s_.at('n')) return s_.null();
          return delta(choice.delta);
        }
        if (key == "finish_reason") {
          std::optional<std::string> text;
          // Read through a temporary so that null leaves the finish reason absent instead of
          // making one with empty text.
          if (!s_.optional_string(text)) return false;
          if (text) choice.finish_reason = FinishReason{std::move(*text)};
          return true;
        }
        return s_.skip_value();
      });
      if (!read) return false;
      out.push_back(std::move(choice));
      return true;
    });
  }

  bool delta(StreamingDelta& out) {
    return s_.object([&](std::string_view key) {
      if (key == "content") return s_.optional_string(out.content);
      if (key == "reasoning_content") return s_.optional_string(out.reasoning_content);
      // Anything but a string or null goes through the full reader, which passes it over.
      if (key == "reasoning") return s_.optional_string(out.reasoning);
      if (key == "tool_calls") {
        // Null leaves the list empty, as `read_tool_calls` does in the full reading.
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
    bool has_function = false;
    const bool read = s_.object([&](std::string_view key) {
      if (key == "index") {
        if (s_.at('n')) return s_.null();
        return s_.unsigned_integer(call.index.emplace());
      }
      if (key == "id") return s_.optional_string(call.id);
      if (key == "function") {
        has_function = true;
        return s_.object([&](std::string_view inner) {
          if (inner == "name") return s_.optional_string(call.function.name);
          // Arguments sent as an object are not taken here; the full reader turns them into text
          // through `read_arguments`.
          if (inner == "arguments") return s_.optional_string(call.function.arguments);
          return s_.skip_value();
        });
      }
      return s_.skip_value();
    });
    // `function` is a required member, so a call without it is declined here and the full reader
    // decides the error.
    if (!read || !has_function) return false;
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
  // A declined text is read again from its start, so nothing from the failed scan carries over.
  if (auto chunk = read_delta_chunk(data)) return std::move(*chunk);
  return json::from_str<StreamingCompletionChunk>(data);
}

}  // namespace quorl::providers::openai::completion::streaming
