/*
 * Gives the candidate records their tolerance for service changes. ContentCandidate's field table
 * calls read_finish_reason, which keeps an unknown name from failing the chunk, and reports
 * unreadable metadata through metadata_dropped. The other two functions turn a reason back into
 * text, one by enumerator and one by wire name.
 */
#include "providers/gemini/completion/gemini_api_types/candidate.hpp"

#include "telemetry/trace.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {

std::string debug(const std::optional<FinishReason>& reason) {
  if (!reason) return "None";
  // Indexed by the enumerator's number, so order and length must follow FinishReason: MaxTokens is
  // 2 and gives "Some(MaxTokens)".
  static constexpr const char* kNames[] = {"FinishReasonUnspecified",
                                           "Stop",
                                           "MaxTokens",
                                           "Safety",
                                           "Recitation",
                                           "Language",
                                           "Other",
                                           "Blocklist",
                                           "ProhibitedContent",
                                           "Spii",
                                           "MalformedFunctionCall",
                                           "Unlisted"};
  return std::string("Some(") + kNames[static_cast<int>(*reason)] + ")";
}

json::Result<std::optional<FinishReason>> read_finish_reason(const json::Node& node) {
  if (node.is_null()) return std::nullopt;
  // Other types are rejected first, so a failed read below is taken as an unknown name.
  if (!node.is_string()) return tl::unexpected(node.invalid_type("string or map"));
  auto known = json::read<FinishReason>(node);
  if (known) return *known;
  return FinishReason::Unlisted;
}

void metadata_dropped(const json::Error& error) {
  telemetry::event(telemetry::Level::Warn, "quorl::providers::gemini::completion",
                   "Candidate metadata passed over", {{"error", error.debug()}});
}

std::string_view wire_name(FinishReason reason) {
  static constexpr auto kSpec = json::variant_spec<FinishReason>();
  for (const auto& [name, value] : kSpec.names) {
    if (value == reason) return name;
  }
  // Unlisted has no entry in json_variants, so the search ends here for it.
  return "unlisted";
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types
