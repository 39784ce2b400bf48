#include "providers/gemini/completion/gemini_api_types/candidate.hpp"

namespace quorl::providers::gemini::completion::gemini_api_types {

std::string debug(const std::optional<FinishReason>& reason) {
  if (!reason) return "None";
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
                                           "MalformedFunctionCall"};
  return std::string("Some(") + kNames[static_cast<int>(*reason)] + ")";
}

}  // namespace quorl::providers::gemini::completion::gemini_api_types
