/*
 * Turns a JSON value of several accepted shapes into a checked argument record, or into one error
 * text. `normalize_args` picks the shape and sends it down either the list path or the
 * single-question path; both end in `normalize_question`, which reads text, id, options and kind.
 * The first failure ends the whole call, so no partial list comes out. Where an object holds
 * several accepted names for one thing, the order of keys in the lookup decides which one counts.
 */
#include "modules/agents/tools/ask_question/normalize.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace korvane::agents::tools::ask_question {

using quorl::json::Value;
using Kind = QuestionKind;

namespace {

template <class T>
using Result = tl::expected<T, std::string>;

// The value of the first of `keys` that the object holds, whatever its type.
const Value* first_present(const Value& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto it = object.find(key); it != object.end()) return &*it;
  }
  return nullptr;
}

std::string_view trimmed(std::string_view text) {
  return quorl::text::trim_unicode_whitespace(text);
}

std::optional<Kind> kind_named(std::string_view name) {
  for (const char* n : {"choice", "select", "single_choice", "multiple_choice", "enum"}) {
    if (name == n) return Kind::Choice;
  }
  for (const char* n : {"confirm", "confirmation", "yes_no", "bool", "boolean"}) {
    if (name == n) return Kind::Confirm;
  }
  for (const char* n : {"text", "string", "input", "open", "freeform", "free_text"}) {
    if (name == n) return Kind::Text;
  }
  return std::nullopt;
}

Result<QuestionOption> normalize_option(const Value& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return QuestionOption{text, text};
  }
  if (!value.is_object()) {
    return tl::unexpected(std::string("question options must be strings or objects"));
  }
  const Value* label = first_present(value, {"label", "text", "name", "value"});
  if (label == nullptr || !label->is_string()) {
    return tl::unexpected(std::string("option object must include label, text, name, or value"));
  }
  // The same four keys are searched in another order, so one key can serve both parts:
  // {"label":"Yes","value":"y"} gives Yes and y, while {"value":"y"} gives y for both.
  const Value* option_value = first_present(value, {"value", "label", "text", "name"});
  if (option_value == nullptr || !option_value->is_string()) {
    return tl::unexpected(std::string("option object must include value, label, text, or name"));
  }
  return QuestionOption{label->get<std::string>(), option_value->get<std::string>()};
}

Result<Question> normalize_question(const Value& value, std::size_t position) {
  // Positions count from 0 and ids from 1: the third element gets q3 even if the earlier ones
  // brought their own ids.
  const std::string default_id = fmt::format("q{}", position + 1);
  if (value.is_string()) {
    return Question{default_id, value.get<std::string>(), std::nullopt, Kind::Text};
  }
  if (!value.is_object()) return tl::unexpected(std::string("question must be a string or object"));

  const Value* text = first_present(value, {"text", "question", "prompt", "message"});
  if (text == nullptr || !text->is_string()) {
    // The question itself may be nested one level down.
    const Value* inner = first_present(value, {"question", "prompt", "message"});
    // Only the inner object is read from here on. The position is passed along, which keeps the
    // default id: {"question":{"text":"Go?"}} in second place still becomes q2.
    if (inner != nullptr && inner->is_object()) return normalize_question(*inner, position);
  }

  Question out;
  out.id = default_id;
  // Trimming only tests for a blank id here; an accepted id is stored with its spaces, and a blank
  // or non-string one leaves the default.
  if (auto it = value.find("id");
      it != value.end() && it->is_string() && !trimmed(it->get_ref<const std::string&>()).empty()) {
    out.id = it->get<std::string>();
  }
  std::string_view text_value =
      text != nullptr && text->is_string() ? trimmed(text->get_ref<const std::string&>()) : "";
  if (text_value.empty()) {
    return tl::unexpected(fmt::format("Question '{}' is missing text", out.id));
  }
  out.text = std::string(text_value);

  if (const Value* options = first_present(value, {"options", "choices"})) {
    if (!options->is_array())
      return tl::unexpected(std::string("question options must be an array"));
    // Set before the loop so that an empty array still counts as given options, which makes the
    // kind below Choice when no type is named.
    out.options.emplace();
    for (const auto& element : *options) {
      auto option = normalize_option(element);
      if (!option) return tl::unexpected(std::move(option.error()));
      out.options->push_back(std::move(*option));
    }
  }

  // A named type wins over what the options suggest: " Yes_No " becomes "yes_no" and gives
  // Confirm, with or without options. A type that is not a string is treated as absent.
  const Value* type = first_present(value, {"question_type", "questionType", "type", "kind"});
  if (type != nullptr && type->is_string()) {
    const std::string name =
        quorl::text::ascii_lowercase(trimmed(type->get_ref<const std::string&>()));
    auto kind = kind_named(name);
    if (!kind) return tl::unexpected(fmt::format("Unsupported question type '{}'", name));
    out.kind = *kind;
  } else {
    out.kind = out.options ? Kind::Choice : Kind::Text;
  }
  return out;
}

Result<std::vector<Question>> normalize_question_list(const Value& list) {
  // Rejecting the empty list here keeps the promise of at least one question; the single-question
  // path meets it by building a list of one.
  if (list.empty())
    return tl::unexpected(std::string("ask_question requires at least one question"));
  std::vector<Question> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto question = normalize_question(list[i], i);
    if (!question) return tl::unexpected(std::move(question.error()));
    out.push_back(std::move(*question));
  }
  return out;
}

Result<std::vector<Question>> one_question(const Value& value) {
  auto question = normalize_question(value, 0);
  if (!question) return tl::unexpected(std::move(question.error()));
  return std::vector<Question>{std::move(*question)};
}

}  // namespace

tl::expected<AskQuestionArgs, std::string> normalize_args(const Value& value) {
  AskQuestionArgs args;
  Result<std::vector<Question>> questions;
  if (value.is_string()) {
    questions = one_question(value);
  } else if (value.is_array()) {
    questions = normalize_question_list(value);
  } else if (!value.is_object()) {
    return tl::unexpected(std::string("ask_question arguments must be a string, object, or array"));
  } else {
    // Only the object form can carry this flag; a string or an array leaves it false, as does a
    // value that is not a boolean.
    const Value* allow = first_present(value, {"allow_refusal", "allowRefusal"});
    args.allow_refusal = allow != nullptr && allow->is_boolean() && allow->get<bool>();
    if (auto it = value.find("questions"); it != value.end()) {
      questions = it->is_array() ? normalize_question_list(*it) : one_question(*it);
    } else if (const Value* nested = first_present(value, {"question", "prompt", "message"});
               nested != nullptr && nested->is_array()) {
      questions = normalize_question_list(*nested);
    } else if (nested != nullptr && nested->is_object()) {
      questions = one_question(*nested);
    } else {
      // The object is itself the question: {"question":"Proceed?","type":"confirm"} arrives here
      // because its nested value is a string, and the type beside it is still read.
      questions = one_question(value);
    }
  }
  if (!questions) return tl::unexpected(std::move(questions.error()));
  args.questions = std::move(*questions);
  return args;
}

}  // namespace korvane::agents::tools::ask_question
