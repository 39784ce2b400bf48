/*
 * Shows questions to the user and blocks the calling thread until a reply, a dropped sender or a
 * stop ends the wait. `call` checks the choice questions, stores the reply sender under a new id,
 * emits the event and then waits on the receiver. That order matters: a refused question leaves
 * nothing in the map, and a quick reply already finds its sender there. `prompt_item` shapes what
 * goes out to the interface, and `output_of` flattens the reply that comes back. The rule of three
 * or four options stands in the description, the schema, the check and the error text, so all four
 * must change together.
 */
#include "modules/agents/tools/ask_question/ask_question.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "app/oneshot.hpp"
#include "base/uuid.hpp"
#include "modules/agents/interactive_prompt.hpp"
#include "modules/agents/tools/schema.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools::ask_question {

using nlohmann::ordered_json;
namespace ip = interactive_prompt;

namespace {

// What the user interface is shown for one question: a confirm question always offers Yes and
// No, a text question never offers options.
ip::InteractivePromptItem prompt_item(const Question& question) {
  // Options start out absent, and a text question keeps them so even if the model supplied some.
  ip::InteractivePromptItem item{question.id, question.text, question.kind, std::nullopt};
  switch (question.kind) {
    case QuestionKind::Choice:
      // Creates the empty list that the loop appends to; without it there would be no vector to
      // push into.
      item.options.emplace();
      // The empty fallback covers an absent list, which `call` has already refused for a choice
      // question by the time it gets here.
      for (const auto& option : question.options.value_or(std::vector<QuestionOption>{})) {
        item.options->push_back({option.label, option.value});
      }
      break;
    case QuestionKind::Confirm:
      // Label and value are the same text. Options the model sent along with a confirm question
      // are ignored.
      item.options = std::vector<ip::InteractivePromptOption>{{"Yes", "Yes"}, {"No", "No"}};
      break;
    case QuestionKind::Text:
      break;
  }
  return item;
}

// Everything except answers is read as a refusal; `std::get` would throw if the variant held some
// further alternative. On a refusal `answers` stays an empty object.
AskQuestionOutput output_of(AskQuestionResponse response) {
  AskQuestionOutput out;
  if (auto* answered = std::get_if<AskQuestionAnswers>(&response)) {
    // Keyed by question id, so should an id occur twice, the later answer replaces the earlier
    // one.
    for (auto& [id, answer] : answered->answers) out.answers[id] = std::move(answer);
  } else {
    out.refused = true;
    out.refusal_reason = std::move(std::get<AskQuestionRefusal>(response).reason);
  }
  return out;
}

}  // namespace

// `NoResponse` leaves the switch for the final return, which also gives a value outside the enum a
// text. A choice question with id "db" and too few options yields "Choice question 'db' must
// include exactly 3-4 options".
std::string AskQuestionError::to_string() const {
  switch (kind) {
    case Kind::MissingOptions:
      return fmt::format("Choice question '{}' must include exactly 3-4 options", detail);
    case Kind::EventError:
      return fmt::format("Failed to emit event: {}", detail);
    case Kind::NoResponse:
      break;
  }
  return "User did not respond to the questions";
}

// The examples have to satisfy both `parameters` and the check in `call`: the two choice questions
// shown carry four and three options. The view refers to a string literal, so it stays valid for
// the whole program.
const std::string_view AskQuestionTool::kDescription =
    "Ask the user one or more questions and wait for their answers.\n"
    "Use this when you need clarification, additional information, or confirmation from the user\n"
    "before you can proceed. Several questions asked at once are presented together in the UI,\n"
    "so prefer one call holding every question over several calls in a row.\n"
    "\n"
    "Question types:\n"
    "- \"choice\": Select one option from a list. MUST provide exactly 3-4 options. Never use this "
    "type without options.\n"
    "- \"confirm\": Yes/no boolean (user sees Yes/No buttons)\n"
    "- \"text\": Free-form text answer\n"
    "The answers come back as a map keyed by each question's id.\n"
    "\n"
    "Examples:\n"
    "1. Ask for clarification:\n"
    "{\n"
    "  \"questions\": [\n"
    "    {\n"
    "      \"id\": \"db\",\n"
    "      \"text\": \"Which database should the service use?\",\n"
    "      \"question_type\": \"choice\",\n"
    "      \"options\": [\"PostgreSQL\", \"MySQL\", \"SQLite\", \"Keep the current one\"]\n"
    "    }\n"
    "  ]\n"
    "}\n"
    "\n"
    "2. Confirm before destructive action:\n"
    "{\n"
    "  \"questions\": [\n"
    "    {\n"
    "      \"id\": \"drop\",\n"
    "      \"text\": \"Delete the old migration files?\",\n"
    "      \"question_type\": \"confirm\"\n"
    "    }\n"
    "  ],\n"
    "  \"allow_refusal\": true\n"
    "}\n"
    "\n"
    "3. Ask for a free-form answer:\n"
    "{\n"
    "  \"questions\": [\n"
    "    {\n"
    "      \"id\": \"name\",\n"
    "      \"text\": \"What should the new module be called?\",\n"
    "      \"question_type\": \"text\"\n"
    "    }\n"
    "  ]\n"
    "}\n"
    "\n"
    "4. Multiple questions:\n"
    "{\n"
    "  \"questions\": [\n"
    "    {\"id\": \"scope\", \"text\": \"How far should the change go?\", \"question_type\": "
    "\"choice\", \"options\": [\"This file\", \"This module\", \"Whole project\"]},\n"
    "    {\"id\": \"tests\", \"text\": \"Add tests as well?\", \"question_type\": \"confirm\"}\n"
    "  ]\n"
    "}";

// Builds the schema from the inside out, moving each finished piece into its parent.
// `ordered_json` keeps keys in insertion order, so the order of these statements is the order in
// the schema.
ordered_json AskQuestionTool::parameters() {
  using schema::property;
  ordered_json question_properties = ordered_json::object();
  question_properties["id"] =
      property("string", "Unique identifier for this question (used in answers map)");
  question_properties["text"] = property("string", "The question text to display");
  // These three names correspond to the kinds `prompt_item` switches over; a new kind needs a
  // place in both, and in the description.
  question_properties["question_type"] =
      property("string",
               "Type of input expected from user. For choice, provide exactly 3-4 options. For "
               "confirm and text, omit options.",
               {"choice", "confirm", "text"});
  ordered_json options = ordered_json::object();
  options["type"] = "array";
  options["items"] = ordered_json{{"type", "string"}};
  options["minItems"] = 3;
  options["maxItems"] = 4;
  options["description"] =
      "Required when question_type is 'choice'. Must provide exactly 3-4 options. Omit when "
      "question_type is 'confirm' or 'text'.";
  question_properties["options"] = std::move(options);

  ordered_json items = ordered_json::object();
  items["type"] = "object";
  items["properties"] = std::move(question_properties);
  // `options` is not listed because only a choice question needs it. The schema states that
  // condition merely in words, and `call` enforces it.
  items["required"] = ordered_json::array({"id", "text", "question_type"});

  ordered_json questions = ordered_json::object();
  questions["type"] = "array";
  questions["description"] = "List of questions to ask the user";
  questions["items"] = std::move(items);

  ordered_json allow = ordered_json::object();
  allow["type"] = "boolean";
  allow["description"] = "Whether user can refuse to answer (default: false)";
  allow["default"] = false;

  ordered_json properties = ordered_json::object();
  properties["questions"] = std::move(questions);
  properties["allow_refusal"] = std::move(allow);
  return schema::object({"questions"}, std::move(properties));
}

// Each failure is returned as an `AskQuestionError`; the first unsuitable choice question ends the
// call before the user sees anything.
tl::expected<AskQuestionOutput, AskQuestionError> AskQuestionTool::call(
    AskQuestionArgs args, std::stop_token stop) const {
  for (const auto& question : args.questions) {
    // Absent options count as 0, so a choice question without a list fails just like one with two
    // or five. The other kinds pass whatever they carry.
    const std::size_t count = question.options ? question.options->size() : 0;
    if (question.kind == QuestionKind::Choice && count != 3 && count != 4) {
      return tl::unexpected(AskQuestionError{AskQuestionError::Kind::MissingOptions, question.id});
    }
  }
  // Links the event to the stored sender, so calls waiting at the same time each receive their own
  // reply.
  const std::string request_id = base::random_uuid();
  auto [sender, receiver] = app::oneshot<AskQuestionResponse>();
  // Has to precede the emit: the reply comes from another thread, and one arriving at once would
  // otherwise find no entry. The map now owns the sender, so dropping it there ends the wait
  // below.
  pending_.insert(request_id, std::move(sender));

  ip::InteractivePromptEvent event;
  event.session_id = session_id_;
  event.source = ip::InteractivePromptSource::Native;
  event.request_id = request_id;
  // Items keep the order in which the questions were asked.
  for (const auto& question : args.questions) event.items.push_back(prompt_item(question));
  event.allow_refusal = args.allow_refusal;
  // If the event fails, the user has not been asked and waiting would be pointless. The entry is
  // taken out again so that no unused sender stays in the map.
  if (auto sent = app_.emit(ip::kEventName, event.to_json()); !sent) {
    pending_.remove(request_id);
    return tl::unexpected(
        AskQuestionError{AskQuestionError::Kind::EventError, sent.error().to_string()});
  }

  // An empty result stands for both a dropped sender and a requested stop. A caller that must tell
  // them apart has to look at its own stop token.
  auto response = receiver.receive(std::move(stop));
  if (!response) return tl::unexpected(AskQuestionError{AskQuestionError::Kind::NoResponse, {}});
  // A refusal counts as success: the model receives `refused` set to true, with the reason if
  // there is one, and not an error.
  return output_of(std::move(*response));
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(AskQuestionTool tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools::ask_question
