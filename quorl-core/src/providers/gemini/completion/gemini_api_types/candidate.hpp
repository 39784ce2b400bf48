// The response-side records of a streamed chunk: each candidate with its content, finish
// reason, safety ratings, citations and log-probabilities. Only read, never written.
//
// Reading is strict where the answer is carried: exact keys, unknown keys skipped with their
// values, a key given twice or a missing required key fails, null reads as absent, 32-bit
// integers take only integers in range, enumerations only their exact upper-case names; a
// failure in a candidate's content fails the whole chunk. A candidate's metadata (ratings,
// citations, token count, log-probabilities, index, finish message) is read leniently: a value
// that does not read (a harm category newer than the list, say) is logged and read as absent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "providers/gemini/completion/gemini_api_types/content.hpp"
#include "providers/gemini/completion/gemini_api_types/generation_config.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {

enum class FinishReason {
  FinishReasonUnspecified,
  Stop,
  MaxTokens,
  Safety,
  Recitation,
  Language,
  Other,
  Blocklist,
  ProhibitedContent,
  Spii,
  MalformedFunctionCall,
  // A name this reader does not know: the service adds reasons over time.
  Unlisted,
};

enum class HarmProbability { Unspecified, Negligible, Low, Medium, High };

struct SafetyRating {
  HarmCategory category = HarmCategory::Unspecified;
  HarmProbability probability = HarmProbability::Unspecified;
  friend bool operator==(const SafetyRating&, const SafetyRating&) = default;
};

struct CitationSource {
  std::optional<std::string> uri;
  std::optional<std::int32_t> start_index;
  std::optional<std::int32_t> end_index;
  std::optional<std::string> license;
  friend bool operator==(const CitationSource&, const CitationSource&) = default;
};

struct CitationMetadata {
  std::vector<CitationSource> citation_sources;
  friend bool operator==(const CitationMetadata&, const CitationMetadata&) = default;
};

struct LogProbCandidate {
  std::string token;
  std::int32_t token_id = 0;
  double log_probability = 0;
  friend bool operator==(const LogProbCandidate&, const LogProbCandidate&) = default;
};

struct TopCandidate {
  std::vector<LogProbCandidate> candidates;
  friend bool operator==(const TopCandidate&, const TopCandidate&) = default;
};

struct LogprobsResult {
  std::vector<TopCandidate> top_candidates;         // "topCandidates"
  std::vector<LogProbCandidate> chosen_candidates;  // "chosenCandidates"
  friend bool operator==(const LogprobsResult&, const LogprobsResult&) = default;
};

struct ContentCandidate {
  std::optional<Content> content;
  std::optional<FinishReason> finish_reason;
  std::optional<std::vector<SafetyRating>> safety_ratings;
  std::optional<CitationMetadata> citation_metadata;
  std::optional<std::int32_t> token_count;
  std::optional<double> avg_logprobs;
  std::optional<LogprobsResult> logprobs_result;
  std::optional<std::int32_t> index;
  std::optional<std::string> finish_message;
  friend bool operator==(const ContentCandidate&, const ContentCandidate&) = default;
};

// `Stop`, `MaxTokens`, ... for diagnostic fields; "None" for an absent one.
std::string debug(const std::optional<FinishReason>& reason);

// A finish reason as the service names it: null is none, a name outside the list is `Unlisted`,
// anything but a string or null fails.
json::Result<std::optional<FinishReason>> read_finish_reason(const json::Node& node);

// The service's name of a reason ("SAFETY"); the name it was not given for `Unlisted`.
std::string_view wire_name(FinishReason reason);

// Logs a candidate's metadata that did not read and was passed over.
void metadata_dropped(const json::Error& error);

// A candidate's metadata member: absent when it does not read.
template <class T>
constexpr auto lenient = &json::read_or_default<std::optional<T>, &metadata_dropped>;

constexpr auto json_variants(const FinishReason*) {
  using F = FinishReason;
  return json::variants(
      std::pair{"FINISH_REASON_UNSPECIFIED", F::FinishReasonUnspecified},
      std::pair{"STOP", F::Stop}, std::pair{"MAX_TOKENS", F::MaxTokens},
      std::pair{"SAFETY", F::Safety}, std::pair{"RECITATION", F::Recitation},
      std::pair{"LANGUAGE", F::Language}, std::pair{"OTHER", F::Other},
      std::pair{"BLOCKLIST", F::Blocklist}, std::pair{"PROHIBITED_CONTENT", F::ProhibitedContent},
      std::pair{"SPII", F::Spii}, std::pair{"MALFORMED_FUNCTION_CALL", F::MalformedFunctionCall});
}

constexpr auto json_variants(const HarmProbability*) {
  using H = HarmProbability;
  return json::variants(std::pair{"HARM_PROBABILITY_UNSPECIFIED", H::Unspecified},
                        std::pair{"NEGLIGIBLE", H::Negligible}, std::pair{"LOW", H::Low},
                        std::pair{"MEDIUM", H::Medium}, std::pair{"HIGH", H::High});
}

constexpr auto json_fields(const SafetyRating*) {
  return json::record("SafetyRating", json::field("category", &SafetyRating::category),
                      json::field("probability", &SafetyRating::probability));
}

constexpr auto json_fields(const CitationSource*) {
  return json::record("CitationSource", json::field("uri", &CitationSource::uri),
                      json::field("startIndex", &CitationSource::start_index),
                      json::field("endIndex", &CitationSource::end_index),
                      json::field("license", &CitationSource::license));
}

constexpr auto json_fields(const CitationMetadata*) {
  return json::record("CitationMetadata",
                      json::field("citationSources", &CitationMetadata::citation_sources));
}

constexpr auto json_fields(const LogProbCandidate*) {
  return json::record("LogProbCandidate", json::field("token", &LogProbCandidate::token),
                      json::field("tokenId", &LogProbCandidate::token_id),
                      json::field("logProbability", &LogProbCandidate::log_probability));
}

constexpr auto json_fields(const TopCandidate*) {
  return json::record("TopCandidate", json::field("candidates", &TopCandidate::candidates));
}

constexpr auto json_fields(const LogprobsResult*) {
  return json::record("LogprobsResult",
                      json::field("topCandidates", &LogprobsResult::top_candidates),
                      json::field("chosenCandidates", &LogprobsResult::chosen_candidates));
}

constexpr auto json_fields(const ContentCandidate*) {
  using C = ContentCandidate;
  return json::record(
      "ContentCandidate", json::field("content", &C::content),
      json::field("finishReason", &C::finish_reason).read_with(&read_finish_reason).or_default(),
      json::field("safetyRatings", &C::safety_ratings)
          .or_default()
          .read_with(lenient<std::vector<SafetyRating>>),
      json::field("citationMetadata", &C::citation_metadata)
          .or_default()
          .read_with(lenient<CitationMetadata>),
      json::field("tokenCount", &C::token_count).or_default().read_with(lenient<std::int32_t>),
      json::field("avgLogprobs", &C::avg_logprobs).or_default().read_with(lenient<double>),
      json::field("logprobsResult", &C::logprobs_result)
          .or_default()
          .read_with(lenient<LogprobsResult>),
      json::field("index", &C::index).or_default().read_with(lenient<std::int32_t>),
      json::field("finishMessage", &C::finish_message)
          .or_default()
          .read_with(lenient<std::string>));
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types
