#pragma once

// The `ask_question` arguments, read from whatever shape the model sends: a bare string, a list
// of strings or question objects, or an object holding them under one of several keys. The
// result is a clean, non-empty list of questions. Every failure is one message text.

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "json/read.hpp"
#include "json/value.hpp"
#include "modules/agents/interactive_prompt.hpp"

namespace korvane::agents::tools::ask_question {

struct QuestionOption {
  std::string label;
  std::string value;
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

using QuestionKind = interactive_prompt::InteractivePromptKind;

struct Question {
  std::string id;
  std::string text;
  std::optional<std::vector<QuestionOption>> options;  // given (possibly empty) or not
  QuestionKind kind = QuestionKind::Text;
  friend bool operator==(const Question&, const Question&) = default;
};

struct AskQuestionArgs {
  std::vector<Question> questions;  // never empty
  bool allow_refusal = false;
};

tl::expected<AskQuestionArgs, std::string> normalize_args(const quorl::json::Value& value);

}  // namespace korvane::agents::tools::ask_question

namespace quorl::json {

// Reading the arguments is normalising them; a normalisation message is the whole error text.
template <>
struct Reader<korvane::agents::tools::ask_question::AskQuestionArgs> {
  static Result<korvane::agents::tools::ask_question::AskQuestionArgs> read(const Node& node) {
    auto args = korvane::agents::tools::ask_question::normalize_args(node.value());
    if (!args) return tl::unexpected(Error(std::move(args.error())));
    return std::move(*args);
  }
};

}  // namespace quorl::json
