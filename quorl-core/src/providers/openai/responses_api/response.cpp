/*
 * Reads output items and whole response objects from JSON nodes, and reduces the usage record to
 * the neutral token counts. An item is dispatched on its type tag; a response is read member by
 * member, with unnamed members collected and parsed last. Each reader returns the first error it
 * meets, so no partly filled record reaches the caller.
 */
#include "providers/openai/responses_api/response.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "json/tagged.hpp"

namespace quorl::providers::openai::responses_api {

// Cached tokens are reported beside the input count, not taken off it: an input of 100 with 40
// cached gives 100 and 40.
quorl::completion::TokenUsage ResponsesUsage::token_usage() const {
  quorl::completion::TokenUsage t;
  t.input_tokens = input_tokens;
  t.output_tokens = output_tokens;
  t.total_tokens = total_tokens;
  t.cached_input_tokens = input_tokens_details ? input_tokens_details->cached_tokens : 0;
  t.cache_creation_input_tokens = 0;
  return t;
}

}  // namespace quorl::providers::openai::responses_api

namespace quorl::json {

namespace ra = providers::openai::responses_api;

namespace {

// Wraps a successful read in the variant; `map` passes an error through unchanged.
template <class T>
Result<ra::Output> output_of(const Node& content) {
  return json::read<T>(content).map([](T v) { return ra::Output{std::move(v)}; });
}

// Reads `member` into `slot` unless the key was seen before.
template <class T>
std::optional<Error> take(const Node& owner, const Node::Member& member, bool& seen, T& slot) {
  // Tested before the value is read, so a repeated key is reported as a duplicate even when its
  // second value is malformed.
  if (seen) return owner.duplicate_field(member);
  seen = true;
  auto v = json::read<T>(member.value);
  if (!v) return std::move(v.error());
  slot = std::move(*v);
  return std::nullopt;
}

}  // namespace

Result<ra::Output> Reader<ra::Output>::read(const Node& node) {
  auto tag = internal_tag(node, "type", "Output");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  // Must come before `get_ref`, which throws when the value is not a string.
  if (!tag->is_string()) return tl::unexpected(tag->invalid_type("variant identifier"));
  const auto& name = tag->value().get_ref<const std::string&>();
  const Node content = node.buffered();
  if (name == "message") return output_of<ra::OutputMessage>(content);
  if (name == "function_call") return output_of<ra::OutputFunctionCall>(content);
  if (name == "reasoning") return output_of<ra::OutputReasoning>(content);
  // The content is not looked at, so an item of an unlisted type succeeds whatever its other
  // members are.
  return ra::Output{ra::Output::Unknown{}};
}

Result<ra::CompletionResponse> Reader<ra::CompletionResponse>::read(const Node& node) {
  if (!node.is_object()) return tl::unexpected(node.invalid_type("struct CompletionResponse"));
  ra::CompletionResponse out;
  // The twelve named keys, in declaration order; everything else is set aside.
  enum Key {
    Id,
    Object,
    CreatedAt,
    Status,
    Error_,
    Incomplete,
    Instructions,
    MaxOutput,
    Model,
    Usage,
    OutputKey,
    Tools,
    kCount
  };
  // Indexed by `Key`, so both lists must keep the same order: `Model` is 8 and "model" stands at
  // index 8. `kCount` doubles as the result for a name not found.
  static constexpr std::array<std::string_view, kCount> kNames = {
      "id",           "object",
      "created_at",   "status",
      "error",        "incomplete_details",
      "instructions", "max_output_tokens",
      "model",        "usage",
      "output",       "tools"};
  std::array<bool, kCount> seen{};
  std::vector<Node::Member> rest;
  for (const auto& member : node.members()) {
    std::size_t key = 0;
    while (key < kCount && kNames[key] != member.key) ++key;
    std::optional<Error> error;
    // An unnamed key gives `kCount`, one past the end of `seen`. Slot 0 merely keeps the reference
    // valid; the default branch does not touch it, so "id" is not marked as seen.
    bool& s = seen[key < kCount ? key : 0];
    switch (key) {
      case Id:
        error = take(node, member, s, out.id);
        break;
      case Object:
        error = take(node, member, s, out.object);
        break;
      case CreatedAt:
        error = take(node, member, s, out.created_at);
        break;
      case Status:
        error = take(node, member, s, out.status);
        break;
      case Error_:
        error = take(node, member, s, out.error);
        break;
      case Incomplete:
        error = take(node, member, s, out.incomplete_details);
        break;
      case Instructions:
        error = take(node, member, s, out.instructions);
        break;
      case MaxOutput:
        error = take(node, member, s, out.max_output_tokens);
        break;
      case Model:
        error = take(node, member, s, out.model);
        break;
      case Usage:
        error = take(node, member, s, out.usage);
        break;
      case OutputKey:
        error = take(node, member, s, out.output);
        break;
      case Tools:
        error = take(node, member, s, out.tools);
        break;
      default:
        rest.push_back(member);
        break;
    }
    if (error) return tl::unexpected(std::move(*error));
  }
  // Asks `seen` and not the values, since a `created_at` of 0 is a legitimate reading. With both
  // "id" and "model" missing, the error names "id", the first in this list.
  for (Key required : {Id, Object, CreatedAt, Status, Model, OutputKey}) {
    if (!seen[required]) return tl::unexpected(node.missing_field(kNames[required]));
  }
  // Runs after the named keys have passed, so their errors are reported ahead of those in the
  // additional parameters.
  auto params = ra::read_additional_parameters_members(node, rest);
  if (!params) return tl::unexpected(std::move(params.error()));
  out.additional_parameters = std::move(*params);
  return out;
}

}  // namespace quorl::json
