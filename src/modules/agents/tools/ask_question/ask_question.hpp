#pragma once

// The `ask_question` tool: puts one or more questions to the user and waits for the answers.
// A call registers a one-shot reply channel under a fresh request id in the shared
// `PendingQuestions` map, announces the questions as "chat-interactive-prompt" and blocks until
// the answering side (another thread, which takes the sender out of the map by request id) sends
// the answers or a refusal, drops the sender, or the call's stop token is requested. Headless,
// nothing answers, so a call waits until the run is stopped.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "app/app_handle.hpp"
#include "completion/request.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "modules/agents/tools/ask_question/normalize.hpp"
#include "modules/agents/tools/ask_question/pending_questions.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools::ask_question {

struct AskQuestionOutput {
  quorl::json::Value answers = quorl::json::Value::object();  // question id -> answer text
  bool refused = false;
  std::optional<std::string> refusal_reason;  // key left out when absent
};

constexpr auto json_fields(const AskQuestionOutput*) {
  namespace json = quorl::json;
  using O = AskQuestionOutput;
  return json::record("AskQuestionOutput", json::field("answers", &O::answers),
                      json::field("refused", &O::refused),
                      json::field("refusal_reason", &O::refusal_reason).omit_if_none());
}

struct AskQuestionError {
  enum class Kind { NoResponse, MissingOptions, EventError };
  Kind kind;
  std::string detail;  // the question id, or the shell's error text

  std::string to_string() const;
};

class AskQuestionTool {
 public:
  static constexpr std::string_view NAME = "ask_question";
  using Args = AskQuestionArgs;
  using Output = AskQuestionOutput;
  using Error = AskQuestionError;
  static const std::string_view kDescription;
  static nlohmann::ordered_json parameters();

  AskQuestionTool(app::AppHandle app, std::string session_id, PendingQuestions pending)
      : app_(std::move(app)), session_id_(std::move(session_id)), pending_(std::move(pending)) {}

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }

  // Blocks until answered, refused, the sender is dropped (NoResponse) or `stop` is requested.
  // A stopped wait also ends with NoResponse and leaves the entry in the map: the answering side
  // then finds the receiver gone.
  tl::expected<AskQuestionOutput, AskQuestionError> call(AskQuestionArgs args,
                                                         std::stop_token stop = {}) const;

 private:
  app::AppHandle app_;
  std::string session_id_;
  PendingQuestions pending_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(AskQuestionTool tool);

}  // namespace korvane::agents::tools::ask_question
