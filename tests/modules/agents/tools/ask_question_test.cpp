// ask_question: the argument normaliser, the prompt event, and the wait for the answer, which
// ends on an answer or refusal sent from another thread, a dropped sender or a stop request.

#include "modules/agents/tools/ask_question/ask_question.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "json/dump.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools::ask_question {
namespace {

using nlohmann::ordered_json;
using Kind = QuestionKind;
using Options = std::optional<std::vector<QuestionOption>>;

struct NormalizeCase {
  std::string name;
  // GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
  // the struct.
  friend void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }
  std::string args;
  std::vector<Question> questions;  // expected when `error` is empty
  bool allow_refusal = false;
  // Empty means the arguments must be accepted. The default lets the accepted cases leave it out.
  std::string error = {};
};

// Options given as plain strings use the same text as label and value: "x" becomes {"x", "x"}.
std::vector<QuestionOption> same(std::vector<std::string> texts) {
  std::vector<QuestionOption> out;
  for (auto& t : texts) out.push_back({t, t});
  return out;
}

class Normalize : public ::testing::TestWithParam<NormalizeCase> {};

// A missing or blank id becomes q plus the position counted from one, so the blank second id in
// CanonicalShape gives q2. Text in a question object is trimmed, a bare string is not. Type names
// are trimmed and lowercased before lookup, so " YES_NO " is Confirm and " Multi " is reported as
// 'multi'. With no type given, the presence of options decides: even an empty choices list makes a
// Choice. An option with one usable text uses it as both label and value.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalize,
    ::testing::Values(
        NormalizeCase{"BareStringUntrimmed",
                      R"("  Which one? ")",
                      {{"q1", "  Which one? ", std::nullopt, Kind::Text}}},
        NormalizeCase{
            "ArrayOfStrings",
            R"(["a", "b"])",
            {{"q1", "a", std::nullopt, Kind::Text}, {"q2", "b", std::nullopt, Kind::Text}}},
        NormalizeCase{"QuestionKeyWithOptions",
                      R"({"question":"Pick","options":["x","y","z"]})",
                      {{"q1", "Pick", same({"x", "y", "z"}), Kind::Choice}}},
        NormalizeCase{"CanonicalShape",
                      R"({"questions":[{"id":"db","text":" Which DB? ","question_type":"confirm"},)"
                      R"({"id":"  ","prompt":"Name?","type":"string"}],"allow_refusal":true})",
                      {{"db", "Which DB?", std::nullopt, Kind::Confirm},
                       {"q2", "Name?", std::nullopt, Kind::Text}},
                      true},
        NormalizeCase{
            "CamelCaseRefusalAndKind",
            R"({"allowRefusal":true,"questions":{"text":"Go?","questionType":" YES_NO "}})",
            {{"q1", "Go?", std::nullopt, Kind::Confirm}},
            true},
        NormalizeCase{"RefusalMustBeTrueBoolean",
                      R"({"allow_refusal":"yes","message":"Hi"})",
                      {{"q1", "Hi", std::nullopt, Kind::Text}}},
        NormalizeCase{"NestedQuestionObject",
                      R"({"prompt":{"question":{"id":"in","message":"Deep?","choices":[]}}})",
                      {{"in", "Deep?", std::vector<QuestionOption>{}, Kind::Choice}}},
        NormalizeCase{
            "ListUnderMessage",
            R"({"message":["one",{"text":"two","kind":"select"}]})",
            {{"q1", "one", std::nullopt, Kind::Text}, {"q2", "two", std::nullopt, Kind::Choice}}},
        NormalizeCase{
            "OptionObjects",
            R"({"text":"T","options":[{"name":"N","value":"v"},{"text":"t"},)"
            R"({"value":"only"}],"type":"enum"})",
            {{"q1", "T", std::vector<QuestionOption>{{"N", "v"}, {"t", "t"}, {"only", "only"}},
              Kind::Choice}}},
        NormalizeCase{"EmptyList",
                      R"({"questions":[]})",
                      {},
                      false,
                      "ask_question requires at least one question"},
        NormalizeCase{
            "Number", "5", {}, false, "ask_question arguments must be a string, object, or array"},
        NormalizeCase{"UnknownType",
                      R"({"text":"T","type":" Multi "})",
                      {},
                      false,
                      "Unsupported question type 'multi'"},
        NormalizeCase{"BlankIdAndText",
                      R"({"questions":[{"id":" ","text":"  "}]})",
                      {},
                      false,
                      "Question 'q1' is missing text"},
        NormalizeCase{"TextNotAString",
                      R"([{"id":"k","text":7}])",
                      {},
                      false,
                      "Question 'k' is missing text"},
        NormalizeCase{
            "QuestionNotStringOrObject", "[[1]]", {}, false, "question must be a string or object"},
        NormalizeCase{"OptionsNotArray",
                      R"({"text":"T","options":"a,b"})",
                      {},
                      false,
                      "question options must be an array"},
        NormalizeCase{"OptionNumber",
                      R"({"text":"T","options":[1]})",
                      {},
                      false,
                      "question options must be strings or objects"},
        NormalizeCase{"OptionLabelNumber",
                      R"({"text":"T","options":[{"label":3}]})",
                      {},
                      false,
                      "option object must include label, text, name, or value"},
        NormalizeCase{"OptionValueNumber",
                      R"({"text":"T","options":[{"label":"L","value":3}]})",
                      {},
                      false,
                      "option object must include value, label, text, or name"}),
    [](const auto& info) { return info.param.name; });

TEST_P(Normalize, ArgumentShapesBecomeQuestionsOrTheReadingError) {
  const NormalizeCase& c = GetParam();
  // Normalising is part of reading the JSON into AskQuestionArgs, so a bad shape appears as a
  // reading error here and the tool never sees half-filled arguments.
  auto args = quorl::json::from_str<AskQuestionArgs>(c.args);
  if (!c.error.empty()) {
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error().to_string(), c.error);
    // A failed read holds no arguments, so the checks below must not run.
    return;
  }
  ASSERT_TRUE(args) << args.error().to_string();
  EXPECT_EQ(args->questions, c.questions);
  EXPECT_EQ(args->allow_refusal, c.allow_refusal);
}

class AskQuestionTest : public ::testing::Test {
 protected:
  AskQuestionTest() { recorder_ = app_.handle().attach_recorder(); }

  // Each call builds a new tool over the fixture's pending_. The tool registers its sender there,
  // which is how a test can take it by request id.
  std::unique_ptr<quorl::tool::ToolDyn> tool() {
    return quorl::tool::make_tool_dyn(AskQuestionTool(app_.handle(), "s1", pending_));
  }

  // Waits (generously) for a prompt event after the first `seen` and gives its request id.
  std::string wait_for_request(std::size_t seen) {
    // 3000 rounds of 10 ms give up after about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      auto payloads = recorder_->payloads(interactive_prompt::kEventName);
      // Payloads are in order of emission, so with `seen` earlier prompts the new one has index
      // `seen`: 0 for a first question, 1 for a second.
      if (payloads.size() > seen) return payloads[seen]["request_id"];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no prompt event";
    return {};
  }

  // Calls the tool on this thread while `answer` runs on another, given the request id. The
  // answering thread ends the wait with a stop request once it is done, so a failed answer
  // cannot hang the test; an answer that arrived wins over that stop.
  tl::expected<std::string, quorl::tool::ToolError> ask_and_answer(
      const std::string& args, std::function<void(const std::string&)> answer) {
    // Declared before the thread, so it is destroyed after the thread has joined and the lambda
    // never uses a dead stop source.
    std::stop_source done;
    // Counted before the tool is called. Counting later could include the new prompt, and the
    // thread would then wait for one that never comes.
    const std::size_t seen = recorder_->payloads(interactive_prompt::kEventName).size();
    // The jthread joins when this function returns, so the references captured by the lambda and
    // by `answer` stay valid until the answer is done.
    std::jthread answering([&] {
      answer(wait_for_request(seen));
      done.request_stop();
    });
    return tool()->call(args, done.get_token());
  }

  app::App app_;
  std::shared_ptr<app::EventRecorder> recorder_;
  PendingQuestions pending_;
};

// One question of each kind. The options on the confirm and text questions are there to show that
// they do not reach the prompt, and the choice mixes plain strings with an object.
constexpr const char* kTwoQuestions =
    R"({"questions":[{"id":"db","text":"Which?","question_type":"choice",)"
    R"("options":["a",{"label":"B","value":"b"},"c"]},)"
    R"({"id":"ok","text":"Sure?","question_type":"confirm","options":["x"]},)"
    R"({"id":"why","text":"Why?","question_type":"text","options":["y"]}],"allow_refusal":true})";

TEST_F(AskQuestionTest, AnswerSentFromAnotherThreadIsTheResult) {
  auto result = ask_and_answer(kTwoQuestions, [&](const std::string& request_id) {
    auto sender = pending_.take(request_id);
    // A failed assertion leaves this lambda, not the whole test. The helper then requests the
    // stop, so the tool call still returns.
    ASSERT_TRUE(sender.has_value());
    // Sending consumes the sender, hence the move: one request can be answered once.
    ASSERT_TRUE(std::move(*sender).send(AskQuestionAnswers{{{"db", "b"}}}));
  });
  ASSERT_TRUE(result) << result.error().to_string();
  // The answer holds the option's value "b", not its label "B". Questions left unanswered, here ok
  // and why, are simply absent, and the tool does not complain.
  EXPECT_EQ(*result, R"({"answers":{"db":"b"},"refused":false})");

  const auto payloads = recorder_->payloads(interactive_prompt::kEventName);
  ASSERT_EQ(payloads.size(), 1u);
  // The id is made by the tool, so it is read from the payload and spliced into the expected text
  // below.
  const std::string request_id = payloads[0]["request_id"];
  EXPECT_EQ(request_id.size(), 36u);
  // The prompt differs from the arguments: question_type becomes kind, "a" becomes a label and
  // value pair, the confirm question's "x" is replaced by Yes and No, and the text question loses
  // its options altogether.
  EXPECT_EQ(
      quorl::json::dump(payloads[0]),
      R"({"session_id":"s1","source":"native","request_id":")" + request_id +
          R"(","items":[{"id":"db","text":"Which?","kind":"choice","options":[)"
          R"({"label":"a","value":"a"},{"label":"B","value":"b"},{"label":"c","value":"c"}]},)"
          R"({"id":"ok","text":"Sure?","kind":"confirm","options":[{"label":"Yes",)"
          R"("value":"Yes"},{"label":"No","value":"No"}]},)"
          R"({"id":"why","text":"Why?","kind":"text"}],"allow_refusal":true})");
  EXPECT_EQ(pending_.size(), 0u);
}

TEST_F(AskQuestionTest, RefusalWithAndWithoutReason) {
  // Runs two questions in one test. The second prompt is found because the helper skips the
  // payloads already recorded.
  auto refuse = [&](std::optional<std::string> reason) {
    return ask_and_answer(R"("Go?")", [&](const std::string& request_id) {
      auto sender = pending_.take(request_id);
      ASSERT_TRUE(sender.has_value());
      ASSERT_TRUE(std::move(*sender).send(AskQuestionRefusal{reason}).has_value());
    });
  };
  // Without a reason the refusal_reason key is left out, not written as null.
  EXPECT_EQ(refuse(std::nullopt).value(), R"({"answers":{},"refused":true})");
  EXPECT_EQ(refuse("busy").value(), R"({"answers":{},"refused":true,"refusal_reason":"busy"})");
}

TEST_F(AskQuestionTest, DroppedSenderEndsTheWaitWithNoResponse) {
  auto result = ask_and_answer(R"("Go?")", [&](const std::string& request_id) {
    // The sender is taken and then destroyed unsent at the end of the lambda, before the helper
    // requests its stop. The tool must treat that as no answer.
    auto sender = pending_.take(request_id);
    ASSERT_TRUE(sender.has_value());
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "ToolCallError: User did not respond to the questions");
}

TEST_F(AskQuestionTest, StopRequestEndsTheWaitWithinASecondAndLeavesTheEntry) {
  std::stop_source stop;
  // Stays empty until the tool has returned, which sets a call that never finished apart from one
  // that failed.
  std::optional<tl::expected<std::string, quorl::tool::ToolError>> result;
  std::chrono::steady_clock::time_point returned;
  std::jthread asking([&] {
    // The tool blocks, so it runs on its own thread while this one requests the stop.
    result = tool()->call(R"("Go?")", stop.get_token());
    // Taken on the asking thread right after the return, so the time spent joining is not
    // measured.
    returned = std::chrono::steady_clock::now();
  });
  // Stopping after the prompt event makes sure that the entry is registered and the stop meets a
  // tool that has already asked.
  const std::string request_id = wait_for_request(0);
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  // The join comes before any read of result and returned, which the other thread writes without a
  // lock.
  asking.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "ToolCallError: User did not respond to the questions");
  EXPECT_LT(returned - stopped, std::chrono::seconds(1));
  // The answering side finds the entry, and its send fails: nobody waits any more.
  auto sender = pending_.take(request_id);
  ASSERT_TRUE(sender.has_value());
  EXPECT_FALSE(std::move(*sender).send(AskQuestionAnswers{}).has_value());
}

TEST_F(AskQuestionTest, FailedEmitRemovesTheEntryAndFails) {
  // From here on the recorder makes emits fail with this text, which the tool passes on inside its
  // own error.
  recorder_->refuse("no window");
  // The empty stop token can never be triggered, so the tool has to return on the failed emit by
  // itself instead of waiting for an answer to a prompt nobody saw.
  auto result = tool()->call(R"("Go?")", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "ToolCallError: Failed to emit event: no window");
  // Nobody knows the request id, so an entry left here could never be answered or taken.
  EXPECT_EQ(pending_.size(), 0u);
}

TEST_F(AskQuestionTest, ChoiceWithoutThreeOrFourOptionsFailsBeforeAnythingIsRegistered) {
  // No options at all, two and five: the cases just outside the accepted three to four, plus the
  // missing list.
  for (const char* options :
       {"", R"(,"options":["a","b"])", R"(,"options":["a","b","c","d","e"])"}) {
    // The valid confirm question comes first, so the test also shows that a bad later question
    // stops the whole request and not just its own part.
    auto result = tool()->call(
        std::string(R"([{"text":"ok","type":"confirm"},{"id":"pick","text":"P","type":"choice")") +
            options + "}]",
        {});
    ASSERT_FALSE(result) << options;
    EXPECT_EQ(result.error().to_string(),
              "ToolCallError: Choice question 'pick' must include exactly 3-4 options");
  }
  EXPECT_EQ(pending_.size(), 0u);
  // No event either: a user never sees a prompt for arguments the tool is about to reject.
  EXPECT_TRUE(recorder_->events().empty());
  // A normalisation failure is the reading error's whole text.
  EXPECT_EQ(tool()->call("5", {}).error().to_string(),
            "JsonError: ask_question arguments must be a string, object, or array");
}

TEST(AskQuestionDefinition, SchemaAndDescription) {
  app::App app;
  auto def = AskQuestionTool(app.handle(), "s", {}).definition("ignored");
  EXPECT_EQ(def.name, "ask_question");
  // Pins the length of the whole description, so any edit that changes its length must update this
  // number too.
  EXPECT_EQ(def.description.size(), 1500u);
  // rfind with position 0 can match at the start alone, so this is a prefix check.
  EXPECT_EQ(
      def.description.rfind("Ask the user one or more questions and wait for their answers.", 0),
      0u);
  EXPECT_EQ(quorl::json::dump(def.parameters["required"]), R"(["questions"])");
  // The raw string uses the delimiter x because the text itself contains a parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_EQ(
      quorl::json::dump(def.parameters["properties"]["allow_refusal"]),
      R"x({"type":"boolean","description":"Whether user can refuse to answer (default: false)","default":false})x");
  const auto& item = def.parameters["properties"]["questions"]["items"];
  // The schema asks for more than the reader demands: arguments without an id or question_type are
  // still accepted, with defaults filled in.
  EXPECT_EQ(quorl::json::dump(item["required"]), R"(["id","text","question_type"])");
  // minItems and maxItems state the limit the tool also enforces on choice questions at call time.
  // Change the two together.
  EXPECT_EQ(quorl::json::dump(item["properties"]["options"]),
            R"({"type":"array","items":{"type":"string"},"minItems":3,"maxItems":4,)"
            R"("description":"Required when question_type is 'choice'. Must provide exactly 3-4 )"
            R"(options. Omit when question_type is 'confirm' or 'text'."})");
}

}  // namespace
}  // namespace korvane::agents::tools::ask_question
