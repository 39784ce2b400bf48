/*
 * Renders code-execution values as one line of diagnostic text, the struct overloads calling the
 * enum overloads and quoting free text. The names follow the C++ enumerators, not the upper-case
 * wire names in json_variants.
 */
#include "providers/gemini/code_execution.hpp"

#include "json/debug_text.hpp"

namespace quorl::providers::gemini::code_execution {

std::string debug(ExecutionLanguage v) {
  return v == ExecutionLanguage::Python ? "Python" : "LanguageUnspecified";
}

std::string debug(CodeExecutionOutcome v) {
  switch (v) {
    case CodeExecutionOutcome::Unspecified:
      return "Unspecified";
    case CodeExecutionOutcome::Ok:
      return "Ok";
    case CodeExecutionOutcome::Failed:
      return "Failed";
    case CodeExecutionOutcome::DeadlineExceeded:
      return "DeadlineExceeded";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when an outcome is added.
  return "Unspecified";
}

std::string debug(const ExecutableCode& v) {
  return "ExecutableCode { language: " + debug(v.language) +
         ", code: " + json::debug_quote(v.code) + " }";
}

std::string debug(const CodeExecutionResult& v) {
  return "CodeExecutionResult { outcome: " + debug(v.outcome) + ", output: " +
         (v.output ? "Some(" + json::debug_quote(*v.output) + ")" : std::string("None")) + " }";
}

}  // namespace quorl::providers::gemini::code_execution
