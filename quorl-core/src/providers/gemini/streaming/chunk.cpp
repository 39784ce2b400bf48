/*
 * Turns one event's data text into a chunk, trying a quick scan before the full JSON reader.
 * read_chunk hands the text to a TextChunkReader, whose methods follow the nesting of the chunk,
 * from candidates to content to parts, and move one shared scanner forward. A refusal at any depth
 * gives up the whole scan and is no error: the text is then read again from its start. The full
 * reader takes usage metadata through read_usage_metadata, which saves the counts it can. Both
 * ways must give equal chunks, so a change to the fields of one belongs in the other.
 */
#include "providers/gemini/streaming/chunk.hpp"

#include <algorithm>
#include <limits>

#include "json/plain_scanner.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::gemini::streaming {

// Ignores the service's own total. A prompt of 100 with 10 cached, 20 candidate and 5 thought
// tokens gives an output of 35 and a total of 135. The sum is taken on unsigned numbers because
// signed overflow would be undefined behaviour; here it wraps.
quorl::completion::TokenUsage PartialUsage::token_usage() const {
  const auto output =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(cached_content_token_count.value_or(0)) +
                                static_cast<std::uint32_t>(candidates_token_count.value_or(0)) +
                                static_cast<std::uint32_t>(thoughts_token_count.value_or(0)));
  quorl::completion::TokenUsage usage;
  usage.input_tokens = static_cast<std::uint64_t>(static_cast<std::int64_t>(prompt_token_count));
  usage.output_tokens = static_cast<std::uint64_t>(static_cast<std::int64_t>(output));
  usage.total_tokens = usage.input_tokens + usage.output_tokens;
  return usage;
}

namespace {

namespace api = completion::gemini_api_types;

// Reads the chunk through the plain scanner, giving up (none) wherever the full reader could
// read differently or fail: parts of any other kind or with further keys, candidates carrying
// ratings, citations or log-probabilities, anything the scanner declines.
class TextChunkReader {
 public:
  explicit TextChunkReader(std::string_view text) : s_(text) {}

  // Fills `out` while scanning, so after a refusal it may be half full and is dropped. Works once
  // per reader, as the scanner does not go back.
  std::optional<StreamGenerateContentResponse> chunk() {
    StreamGenerateContentResponse out;
    bool has_candidates = false;
    const bool read = s_.object([&](std::string_view key) {
      if (key == "candidates") {
        has_candidates = true;
        return s_.array([&] { return candidate(out.candidates.emplace_back()); });
      }
      if (key == "modelVersion") return s_.optional_string(out.model_version);
      if (key == "usageMetadata") {
        // Looking at the first letter is enough to choose: a value that starts with n can only be
        // null, and null() still checks the whole word. The field then stays unset.
        if (s_.at('n')) return s_.null();
        return usage(out.usage_metadata.emplace());
      }
      return s_.skip_value();
    });
    // A chunk without "candidates" is refused here so that the full reader can report the missing
    // field; an empty list is accepted. Text left after the object is refused as well.
    if (!read || !has_candidates || !s_.at_end()) return std::nullopt;
    return out;
  }

 private:
  // A count of 0 to 2^31 - 1; negative counts go to the full reader.
  bool count(std::int32_t& out) {
    std::uint64_t n = 0;
    // The range is checked on the 64-bit number before narrowing: 2147483648 is refused, where a
    // plain cast would turn it into a negative count.
    if (!s_.unsigned_integer(n) || n > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(n);
    return true;
  }
  bool optional_count(std::optional<std::int32_t>& out) {
    if (s_.at('n')) {
      out.reset();
      return s_.null();
    }
    return count(out.emplace());
  }

  // One of the enumeration's exact names.
  template <class E>
  bool name_of(E& out) {
    // A name outside the list refuses the whole chunk, which leaves it to the full reader to
    // decide what an unknown finish reason or role becomes.
    std::string text;
    if (!s_.string(&text)) return false;
    for (const auto& [name, value] : json::variant_spec<E>().names) {
      if (name == text) {
        out = value;
        return true;
      }
    }
    return false;
  }

  // Refuses usage without a total, since working one out is left to read_usage_metadata. A missing
  // prompt count stays 0, but a null one is refused, because count() takes only numbers.
  bool usage(PartialUsage& out) {
    bool has_total = false;
    const bool read = s_.object([&](std::string_view key) {
      if (key == "totalTokenCount") {
        has_total = true;
        return count(out.total_token_count);
      }
      if (key == "cachedContentTokenCount") return optional_count(out.cached_content_token_count);
      if (key == "candidatesTokenCount") return optional_count(out.candidates_token_count);
      if (key == "thoughtsTokenCount") return optional_count(out.thoughts_token_count);
      if (key == "promptTokenCount") return count(out.prompt_token_count);
      return s_.skip_value();
    });
    return read && has_total;
  }

  bool candidate(api::ContentCandidate& out) {
    return s_.object([&](std::string_view key) {
      if (key == "content") {
        if (s_.at('n')) return s_.null();
        return content(out.content.emplace());
      }
      if (key == "finishReason") {
        if (s_.at('n')) return s_.null();
        return name_of(out.finish_reason.emplace());
      }
      if (key == "index") return optional_count(out.index);
      if (key == "finishMessage") return s_.optional_string(out.finish_message);
      // Accepted only as null, which leaves the candidate's field unset. Any real value makes
      // null() fail and sends the chunk to the full reader, so none of this data is lost.
      if (key == "safetyRatings" || key == "citationMetadata" || key == "tokenCount" ||
          key == "avgLogprobs" || key == "logprobsResult") {
        return s_.null();
      }
      return s_.skip_value();
    });
  }

  bool content(api::Content& out) {
    return s_.object([&](std::string_view key) {
      if (key == "parts") return s_.array([&] { return part(out.parts.emplace_back()); });
      if (key == "role") {
        if (s_.at('n')) return s_.null();
        return name_of(out.role.emplace());
      }
      return s_.skip_value();
    });
  }

  // The text is kept aside until the object ends, because the keys may come in any order. An
  // object without "text" is refused even when all its keys were readable.
  bool part(api::Part& out) {
    bool has_text = false;
    std::string text;
    const bool read = s_.object([&](std::string_view key) {
      if (key == "text") {
        has_text = true;
        return s_.string(&text);
      }
      if (key == "thought") {
        if (s_.at('n')) return s_.null();
        return s_.boolean(out.thought.emplace());
      }
      if (key == "thoughtSignature") return s_.optional_string(out.thought_signature);
      // Other keys become the part's further parameters or another kind: the full reader's.
      return false;
    });
    if (!read || !has_text) return false;
    out.part = api::PartKind{api::PartKind::Text{std::move(text)}};
    // An empty object and not an unset value, so that the part equals the one the full reader
    // makes.
    out.additional_params = json::Value::object();
    return true;
  }

  // The only state the methods share is the scanner's position. Each must take exactly its own
  // value or return false, or the next key would be read from the wrong place.
  json::PlainScanner s_;
};

}  // namespace

std::optional<StreamGenerateContentResponse> read_text_chunk(std::string_view data) {
  return TextChunkReader(data).chunk();
}

// Tries the strict record first and falls back to single counts only when that fails, so one bad
// count does not cost the others.
json::Result<std::optional<PartialUsage>> read_usage_metadata(const json::Node& node) {
  if (node.is_null()) return std::nullopt;
  auto usage = json::read<PartialUsage>(node);
  if (usage) return *usage;
  telemetry::event(telemetry::Level::Warn, kStreamingTarget, "Usage read in part",
                   {{"error", usage.error().debug()}});
  // An array that reads as the positional form has already been returned; one that failed has no
  // names to look counts up by, so it gives none.
  if (!node.is_object()) return std::nullopt;
  using json::member_or_none;
  PartialUsage out;
  out.cached_content_token_count = member_or_none<std::int32_t>(node, "cachedContentTokenCount");
  out.candidates_token_count = member_or_none<std::int32_t>(node, "candidatesTokenCount");
  out.thoughts_token_count = member_or_none<std::int32_t>(node, "thoughtsTokenCount");
  out.prompt_token_count = member_or_none<std::int32_t>(node, "promptTokenCount").value_or(0);
  if (auto total = member_or_none<std::int32_t>(node, "totalTokenCount")) {
    out.total_token_count = *total;
  } else {
    // Starting from a 64-bit value makes the whole sum 64 bits wide, so it cannot overflow before
    // the cap. Prompt 10, candidates 20 and thoughts 5 give 35; cached tokens are not added,
    // unlike in token_usage.
    const std::int64_t sum = std::int64_t{out.prompt_token_count} +
                             out.candidates_token_count.value_or(0) +
                             out.thoughts_token_count.value_or(0);
    out.total_token_count = static_cast<std::int32_t>(
        std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
  }
  return out;
}

// Errors come from the full reader alone, so the messages are the same whether or not the quick
// scan got part of the way.
json::Result<StreamGenerateContentResponse> read_chunk(std::string_view data) {
  if (auto chunk = read_text_chunk(data)) return std::move(*chunk);
  return json::from_str<StreamGenerateContentResponse>(data);
}

}  // namespace quorl::providers::gemini::streaming
