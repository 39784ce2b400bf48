// Code-execution parts of the generate-content protocol: a piece of code the model asks to run
// and the outcome of running it. This system never produces them; it reads and writes them back
// as parts of a conversation.
#pragma once

#include <optional>
#include <string>

#include "json/read.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace quorl::providers::gemini::code_execution {

enum class ExecutionLanguage { LanguageUnspecified, Python };

struct ExecutableCode {
  ExecutionLanguage language = ExecutionLanguage::LanguageUnspecified;
  std::string code;
  friend bool operator==(const ExecutableCode&, const ExecutableCode&) = default;
};

enum class CodeExecutionOutcome { Unspecified, Ok, Failed, DeadlineExceeded };

struct CodeExecutionResult {
  CodeExecutionOutcome outcome = CodeExecutionOutcome::Unspecified;
  std::optional<std::string> output;
  friend bool operator==(const CodeExecutionResult&, const CodeExecutionResult&) = default;
};

constexpr auto json_variants(const ExecutionLanguage*) {
  return json::variants(std::pair{"LANGUAGE_UNSPECIFIED", ExecutionLanguage::LanguageUnspecified},
                        std::pair{"PYTHON", ExecutionLanguage::Python});
}

constexpr auto json_variants(const CodeExecutionOutcome*) {
  return json::variants(
      std::pair{"OUTCOME_UNSPECIFIED", CodeExecutionOutcome::Unspecified},
      std::pair{"OUTCOME_OK", CodeExecutionOutcome::Ok},
      std::pair{"OUTCOME_FAILED", CodeExecutionOutcome::Failed},
      std::pair{"OUTCOME_DEADLINE_EXCEEDED", CodeExecutionOutcome::DeadlineExceeded});
}

constexpr auto json_fields(const ExecutableCode*) {
  return json::record("ExecutableCode", json::field("language", &ExecutableCode::language),
                      json::field("code", &ExecutableCode::code));
}

constexpr auto json_fields(const CodeExecutionResult*) {
  return json::record("CodeExecutionResult", json::field("outcome", &CodeExecutionResult::outcome),
                      json::field("output", &CodeExecutionResult::output).omit_if_none());
}

// Diagnostic renderings: `Python`, `ExecutableCode { language: Python, code: "..." }`.
std::string debug(ExecutionLanguage v);
std::string debug(CodeExecutionOutcome v);
std::string debug(const ExecutableCode& v);
std::string debug(const CodeExecutionResult& v);

}  // namespace quorl::providers::gemini::code_execution
