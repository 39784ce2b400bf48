// The agent run end to end over the scripted model: transcript, events, diagnostic lines,
// retries, cancellation, abandonment and the registrations around it.

#include "modules/agents/chat/start_agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "benchmark/terminal/remote_exec_command.hpp"
#include "db/db_state.hpp"
#include "json/dump.hpp"
#include "json/record.hpp"
#include "mock_messages.hpp"
#include "mock_provider.hpp"
#include "mock_responses.hpp"
#include "modules/agents/chat/inflight_streams.hpp"
#include "modules/agents/chat/run_values.hpp"
#include "modules/agents/chat/stream_registry.hpp"
#include "modules/agents/pending_approvals.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/lsp/lsp_registry.hpp"
#include "modules/settings/providers/client.hpp"
#include "modules/settings/providers/provider_error.hpp"
#include "providers/openai/responses_api/model.hpp"
#include "recording_timer.hpp"
#include "scripted_model.hpp"
#include "temp_dir.hpp"
#include "test_database.hpp"

namespace korvane::agents::chat {
namespace {

// The editing sets' tools in registration order, then the test's extra tool.
const std::vector<std::string> kEditingTools{"read_file",
                                             "patch_file",
                                             "write_file",
                                             "exec_command",
                                             "web_search",
                                             "fetch",
                                             "search_symbol",
                                             "get_symbols_overview",
                                             "find_referencing_symbols",
                                             "agent",
                                             "probe"};
// The interactive set adds the plan, todo and question tools before `agent`, the notes and
// tasks tools after it.
const std::vector<std::string> kInteractiveTools{"read_file",
                                                 "patch_file",
                                                 "write_file",
                                                 "exec_command",
                                                 "web_search",
                                                 "fetch",
                                                 "search_symbol",
                                                 "get_symbols_overview",
                                                 "find_referencing_symbols",
                                                 "update_plan_status",
                                                 "todo_write",
                                                 "todo_update_status",
                                                 "ask_question",
                                                 "agent",
                                                 "notes_query",
                                                 "notes_write",
                                                 "notes_delete",
                                                 "tasks_query",
                                                 "tasks_write",
                                                 "probe"};

namespace t = korvane::testing;
using nlohmann::ordered_json;
using quorl::completion::Message;
using std::chrono::milliseconds;

struct ProbeArgs {
  std::string say;
};
constexpr auto json_fields(const ProbeArgs*) {
  namespace json = quorl::json;
  return json::record("ProbeArgs", json::field("say", &ProbeArgs::say));
}

// Runs `during` while the run is inside a tool call, then answers its argument.
struct Probe {
  static constexpr std::string_view NAME = "probe";
  using Args = ProbeArgs;
  using Output = std::string;
  using Error = std::string;

  std::function<void()> during;

  quorl::completion::ToolDefinition definition(std::string) const {
    return {"probe", "Says something.", ordered_json{{"type", "object"}}};
  }
  tl::expected<std::string, std::string> call(ProbeArgs args, std::stop_token) const {
    if (during) during();
    return args.say;
  }
};

using test_support::RecordingTimer;

std::string dump(const ordered_json& value) { return quorl::json::dump(value); }

class StartAgentTest : public ::testing::Test {
 protected:
  StartAgentTest() {
    const auto handle = app_.handle();
    handle.emplace<db::DbState>(database_.connect());
    handle.manage(tools::FileReadCache{});
    handle.emplace<StreamRegistry>();
    handle.emplace<InflightStreams>();
    recorder_ = handle.attach_recorder();
    provider_.type = "moonshotai";
    provider_.name = "Moonshot";
  }

  StartAgentRequest request(ToolProfile profile = ToolProfile::SweBench) {
    std::vector<std::unique_ptr<quorl::tool::ToolDyn>> extra;
    // The terminal harness's own exec_command comes as an extra tool, as the harness gives it.
    if (select_tool_set(profile, false) == ToolSetKind::TerminalBench) {
      extra.push_back(quorl::tool::make_tool_dyn(benchmark::terminal::RemoteExecCommand{}));
    }
    extra.push_back(quorl::tool::make_tool_dyn(Probe{probe_action}));
    return StartAgentRequest{
        .session_id = "s1",
        .project_path = project_.path(),
        .provider = provider_,
        .model = "test-model",
        .preamble = "You fix bugs.",
        .prompt = Message::user("fix it"),
        .history = {Message::user("earlier"), Message::assistant("noted")},
        .permission_hook =
            hooks::PermissionHook(app_.handle(), "s1", PendingApprovals{},
                                  std::make_shared<const std::set<std::string>>(), true),
        .extra_tools = std::move(extra),
        .persistent_memories = {},
        .plan_mode = false,
        .tool_profile = profile,
    };
  }

  StartAgentServices services() {
    auto vars = env_;
    auto captured = stderr_;
    return StartAgentServices{
        .app_handle = app_.handle(),
        .lsp_registry = registry_,
        .pending_questions = {},
        .client_arm = [model = model_](const settings::providers::Provider&, const std::string&)
            -> tl::expected<CompletionModelHandle, std::string> { return model; },
        .timer = timer_,
        .diagnostics =
            RunDiagnostics(base::Env([vars](const char* name) -> std::optional<std::string> {
                             auto it = vars->find(name);
                             if (it == vars->end()) return std::nullopt;
                             return it->second;
                           }),
                           [captured, hook = &on_stderr](std::string_view text) {
                             captured->append(text);
                             // The hooks act on the stream's lines; the wire line comes
                             // before the first request.
                             if (*hook && !text.starts_with("[korvane-swe] wire=")) (*hook)();
                           }),
    };
  }

  tl::expected<StartAgentOutput, StartAgentError> run(std::stop_token stop = {}) {
    return start_agent(request(), services(), stop);
  }

  bool registered() const {
    return app_.handle().state<StreamRegistry>().find("s1") != nullptr ||
           app_.handle().state<InflightStreams>().find("s1") != nullptr;
  }

  // Event names with their payloads as compact JSON.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& event : recorder_->events()) out.emplace_back(event.name, dump(event.payload));
    return out;
  }

  static std::string call_id(const StartAgentOutput& output) {
    for (const auto& part : output.parts) {
      if (const auto* call = std::get_if<ToolCallPart>(&part)) return call->internal_call_id;
    }
    return {};
  }

  test::TempDir project_;
  t::TestDatabase database_;
  app::App app_;
  std::shared_ptr<app::EventRecorder> recorder_;
  settings::providers::Provider provider_;
  std::shared_ptr<lsp::LspRegistry> registry_ = std::make_shared<lsp::LspRegistry>(
      lsp::ServerSearch{"", project_.path() / "no-home"}, [](const std::string&) {});
  std::pair<std::shared_ptr<const t::ScriptedModel>, std::shared_ptr<t::Script>> scripted_ =
      t::ScriptedModel::make();
  std::shared_ptr<const t::ScriptedModel> model_ = scripted_.first;
  std::shared_ptr<t::Script> script_ = scripted_.second;
  std::shared_ptr<RecordingTimer> timer_ = std::make_shared<RecordingTimer>();
  std::shared_ptr<std::map<std::string, std::string>> env_ =
      std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::string> stderr_ = std::make_shared<std::string>();
  std::function<void()> probe_action;
  std::function<void()> on_stderr;
};

TEST_F(StartAgentTest, GoldenRunWithReasoningTextToolCallAndFinalText) {
  std::vector<TurnPart> inflight_during_tool;
  bool flag_registered_during_tool = false;
  probe_action = [&] {
    const auto handle = app_.handle();
    flag_registered_during_tool = handle.state<StreamRegistry>().find("s1") != nullptr;
    auto record = handle.state<InflightStreams>().find("s1");
    ASSERT_NE(record, nullptr);
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->snapshot.prompt, "fix it");
    inflight_during_tool = record->snapshot.parts;
  };
  script_->push({t::reasoning_delta("r0", "Looking"), t::text("Let me look."),
                 t::reasoning("r1", "Plan: probe."),
                 t::tool_call("call_1", "probe", ordered_json{{"say", R"({"ok":true})"}}),
                 t::final_usage(10, 5)});
  script_->push({t::text("Done."), t::final_usage(20, 7, 3)});

  auto output = run();

  ASSERT_TRUE(output) << output.error().message;
  const std::string id = call_id(*output);
  ASSERT_EQ(id.size(), 21u);
  const std::vector<TurnPart> expected_parts{
      ReasoningPart{"r0", "Looking", std::nullopt, ReasoningFormat::Text},
      TextPart{"Let me look."},
      ReasoningPart{"r1", "Plan: probe.", std::nullopt, ReasoningFormat::Text},
      ToolCallPart{id, "call_1", "probe", ordered_json{{"say", R"({"ok":true})"}}},
      ToolResultPart{id, ordered_json{{"ok", true}}},
      TextPart{"Done."},
  };
  EXPECT_EQ(output->parts, expected_parts);
  EXPECT_EQ(output->final_text, "Let me look.Done.");
  ASSERT_TRUE(output->usage);
  EXPECT_EQ(*output->usage, (quorl::completion::TokenUsage{30, 12, 42, 3, 0}));
  EXPECT_FALSE(output->cancelled);
  EXPECT_TRUE(output->file_changes.empty());
  EXPECT_TRUE(output->plan_artifacts.empty());

  const std::vector<std::pair<std::string, std::string>> expected_events{
      {"chat-reasoning-delta", R"({"session_id":"s1","id":"r0","text":"Looking"})"},
      {"chat-text-delta", R"({"session_id":"s1","text":"Let me look."})"},
      {"chat-reasoning",
       R"({"session_id":"s1","id":"r1","text":"Plan: probe.","signature":null,"format":"text"})"},
      {"chat-tool-call", R"({"session_id":"s1","internal_call_id":")" + id +
                             R"(","provider_call_id":"call_1","name":"probe",)"
                             R"("arguments":{"say":"{\"ok\":true}"}})"},
      {"chat-text-delta", R"({"session_id":"s1","text":"Done."})"},
  };
  EXPECT_EQ(events(), expected_events);

  // The registrations live exactly as long as the run; the record followed the transcript.
  EXPECT_TRUE(flag_registered_during_tool);
  EXPECT_EQ(inflight_during_tool,
            std::vector<TurnPart>(expected_parts.begin(), expected_parts.begin() + 4));
  EXPECT_FALSE(registered());
  EXPECT_EQ(*stderr_, "");

  // What the model was sent: the preamble first, the history, the prompt; the set's tools, then
  // the extra tool; the output limit.
  const auto requests = script_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  std::vector<Message> history(first.chat_history.begin(), first.chat_history.end());
  EXPECT_EQ(history,
            (std::vector<Message>{Message::system("You fix bugs."), Message::user("earlier"),
                                  Message::assistant("noted"), Message::user("fix it")}));
  std::vector<std::string> tool_names;
  for (const auto& tool : first.tools) tool_names.push_back(tool.name);
  EXPECT_EQ(tool_names, kEditingTools);
  EXPECT_EQ(first.max_tokens, 16384u);
  EXPECT_FALSE(first.temperature);
}

TEST_F(StartAgentTest, UnusualItemsAreRecordedAndEmittedAsTheyCome) {
  using quorl::completion::ReasoningContent;
  using quorl::streaming::RawStreamingChoice;
  auto block = [](std::optional<std::string> id, ReasoningContent content) -> t::RawItem {
    return RawStreamingChoice{RawStreamingChoice::Reasoning{std::move(id), std::move(content)}};
  };
  script_->push({t::text(""), block(std::nullopt, {ReasoningContent::Text{"signed", "sig"}}),
                 block("r2", {ReasoningContent::Summary{"hidden summary"}}),
                 block("r3", {ReasoningContent::Redacted{"hidden data"}}),
                 t::reasoning_delta(std::nullopt, "loose"),
                 t::tool_call("", "probe", ordered_json{{"say", "plain words"}}),
                 t::final_usage(1, 1)});
  script_->push({t::final_usage(1, 1)});

  auto output = run();

  ASSERT_TRUE(output) << output.error().message;
  const std::string id = call_id(*output);
  EXPECT_EQ(output->parts,
            (std::vector<TurnPart>{
                ReasoningPart{std::nullopt, "signed", "sig", ReasoningFormat::Text},
                ReasoningPart{"r2", std::nullopt, std::nullopt, ReasoningFormat::Encrypted},
                ReasoningPart{"r3", std::nullopt, std::nullopt, ReasoningFormat::Redacted},
                ReasoningPart{std::nullopt, "loose", std::nullopt, ReasoningFormat::Text},
                // The transcript stands in the internal id for the missing provider id; the event
                // does not.
                ToolCallPart{id, id, "probe", ordered_json{{"say", "plain words"}}},
                ToolResultPart{id, "plain words"},
            }));
  const std::vector<std::pair<std::string, std::string>> expected_events{
      {"chat-reasoning",
       R"({"session_id":"s1","id":null,"text":"signed","signature":"sig","format":"text"})"},
      {"chat-reasoning",
       R"({"session_id":"s1","id":"r2","text":null,"signature":null,"format":"encrypted"})"},
      {"chat-reasoning",
       R"({"session_id":"s1","id":"r3","text":null,"signature":null,"format":"redacted"})"},
      {"chat-reasoning-delta", R"({"session_id":"s1","id":null,"text":"loose"})"},
      {"chat-tool-call", R"({"session_id":"s1","internal_call_id":")" + id +
                             R"(","provider_call_id":null,"name":"probe",)"
                             R"("arguments":{"say":"plain words"}})"},
  };
  EXPECT_EQ(events(), expected_events);
  EXPECT_EQ(output->final_text, "");
}

struct RetryCase {
  std::string name;
  friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::vector<t::RawItem>> calls;
  std::vector<milliseconds> waits;
  std::vector<TurnPart> parts;
  std::vector<std::string> event_names;
};

class StartAgentRetry : public StartAgentTest, public ::testing::WithParamInterface<RetryCase> {};

std::vector<std::vector<t::RawItem>> failing(int times, const t::RawItem& failure) {
  return std::vector<std::vector<t::RawItem>>(times, {failure});
}

using Kind = quorl::completion::ProviderFailure::Kind;
const t::RawItem k503Failure = t::status_failure(503, "503 Service Unavailable");
const t::RawItem k429Failure = t::status_failure(429, "429 Too Many Requests");

// A 429 whose Retry-After header is `retry_after`.
t::RawItem limited_asking(std::string retry_after) {
  auto failure = quorl::completion::ProviderFailure::of(Kind::Status, 429);
  failure.retry_after = std::move(retry_after);
  return t::provider_failure("429 Too Many Requests", std::move(failure));
}

std::vector<std::vector<t::RawItem>> then_ok(std::vector<std::vector<t::RawItem>> calls) {
  calls.push_back({t::text("ok"), t::final_usage(1, 1)});
  return calls;
}

const std::string k503 = "CompletionError: ProviderError: 503 Service Unavailable";
const std::string k429 = "CompletionError: ProviderError: 429 Too Many Requests";

INSTANTIATE_TEST_SUITE_P(
    StartAgentCases, StartAgentRetry,
    ::testing::Values(
        RetryCase{"RetryableThenSuccess",
                  then_ok(failing(1, k503Failure)),
                  {milliseconds(1000)},
                  {TextPart{"ok"}},
                  {"chat-text-delta"}},
        RetryCase{"RateLimitedWaitsLonger",
                  then_ok(failing(1, k429Failure)),
                  {milliseconds(4000)},
                  {TextPart{"ok"}},
                  {"chat-text-delta"}},
        RetryCase{
            "RateLimitJudgedPerError",
            then_ok({{k429Failure},
                     {t::provider_failure("overloaded", quorl::completion::ProviderFailure::of(
                                                            Kind::ServiceError, std::nullopt,
                                                            "overloaded_error"))},
                     {t::transport_failure("Http client error: connection reset")}}),
            {milliseconds(4000), milliseconds(8000), milliseconds(4000)},
            {TextPart{"ok"}},
            {"chat-text-delta"}},
        // Nothing of a cut answer ran: it is asked again, and its text is dropped.
        RetryCase{"ErrorAfterTextIsRetriedWithoutTheText",
                  then_ok({{t::text("partial"), k503Failure}}),
                  {milliseconds(1000)},
                  {TextPart{"ok"}},
                  {"chat-text-delta", "chat-text-delta"}},
        RetryCase{"NonRetryableError",
                  then_ok(failing(1, t::status_failure(401, "401 Unauthorized"))),
                  {},
                  {ErrorPart{"CompletionError: ProviderError: 401 Unauthorized"}},
                  {"chat-error"}},
        RetryCase{
            "FourRetriesThenTheErrorPart",
            failing(5, k429Failure),
            {milliseconds(4000), milliseconds(8000), milliseconds(16000), milliseconds(32000)},
            {ErrorPart{k429}},
            {"chat-error"}},
        // A body that ended before the answer did is retried like a dropped connection, before
        // any of the answer and after its text.
        RetryCase{"StreamEndedBeforeAnythingIsRetried",
                  then_ok(failing(1, t::provider_failure(
                                         "stream ended before the answer finished",
                                         quorl::completion::ProviderFailure::of(Kind::CutShort)))),
                  {milliseconds(1000)},
                  {TextPart{"ok"}},
                  {"chat-text-delta"}},
        RetryCase{
            "StreamEndedAfterTextIsRetried",
            then_ok({{t::text("Hal"), t::provider_failure("SSE Error: Stream ended",
                                                          quorl::completion::ProviderFailure::of(
                                                              Kind::CutShort))}}),
            {milliseconds(1000)},
            {TextPart{"ok"}},
            {"chat-text-delta", "chat-text-delta"}},
        RetryCase{"InBandOverloadBeforeAnythingWaitsAsRateLimited",
                  then_ok(failing(1, t::provider_failure("SSE Error: overloaded_error: Overloaded",
                                                         quorl::completion::ProviderFailure::of(
                                                             Kind::ServiceError, std::nullopt,
                                                             "overloaded_error")))),
                  {milliseconds(4000)},
                  {TextPart{"ok"}},
                  {"chat-text-delta"}},
        // A store this program never configures cannot appear on a later attempt.
        RetryCase{"MissingChatGptOauthStoreFailsAtOnce",
                  then_ok(failing(1, t::provider_failure(
                                         "Http client error: ChatGPT OAuth store is not configured",
                                         quorl::completion::failure_of(
                                             settings::providers::lasting_provider_error(
                                                 "ChatGPT OAuth store is not configured"))))),
                  {},
                  {ErrorPart{"CompletionError: ProviderError: Http client error: ChatGPT OAuth "
                             "store is not configured"}},
                  {"chat-error"}},
        // The service's wish is the least wait, up to a minute.
        RetryCase{"RetryAfterOutlastsTheBackOff",
                  then_ok({{limited_asking("30")}, {limited_asking("1")}}),
                  {milliseconds(30000), milliseconds(1000)},
                  {TextPart{"ok"}},
                  {"chat-text-delta"}},
        RetryCase{"RetryAfterIsCappedAtAMinute",
                  then_ok(failing(1, limited_asking("3600"))),
                  {milliseconds(60000)},
                  {TextPart{"ok"}},
                  {"chat-text-delta"}},
        RetryCase{"FifthAttemptMaySucceed",
                  then_ok(failing(4, k503Failure)),
                  {milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000)},
                  {TextPart{"ok"}},
                  {"chat-text-delta"}}),
    [](const auto& info) { return info.param.name; });

TEST_P(StartAgentRetry, WaitsAndTranscript) {
  const RetryCase& c = GetParam();
  for (const auto& call : c.calls) script_->push(call);
  const std::size_t attempts = c.waits.size() + 1;

  auto output = run();

  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(timer_->waits, c.waits);
  EXPECT_EQ(output->parts, c.parts);
  EXPECT_EQ(recorder_->names(), c.event_names);
  const auto requests = script_->requests();
  ASSERT_EQ(requests.size(), attempts);
  // Every attempt sends the same conversation.
  for (const auto& sent : requests) EXPECT_EQ(sent.chat_history, requests[0].chat_history);
  for (const auto& part : c.parts) {
    if (const auto* error = std::get_if<ErrorPart>(&part)) {
      const ordered_json payload{{"session_id", "s1"}, {"message", error->message}};
      EXPECT_EQ(recorder_->payloads("chat-error"), std::vector<ordered_json>{payload});
    }
  }
  EXPECT_FALSE(registered());
}

// Text the think-tag splitting holds back as a possible tag belongs to its answer: when the
// answer is cut and asked again, it goes with the rest, and the answer that came whole is split
// as if nothing had come before it.
TEST_F(StartAgentTest, ThinkTagTextHeldBackWhenTheAnswerFailsIsDroppedWithIt) {
  provider_.type = "minimax";
  script_->push({t::text("Hi <thi"), k503Failure});
  script_->push({t::text("<think>why</think>Answer"), t::final_usage(1, 1)});

  auto output = run();

  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(timer_->waits, std::vector<milliseconds>{milliseconds(1000)});
  EXPECT_EQ(output->parts, (std::vector<TurnPart>{
                               ReasoningPart{"think", "why", std::nullopt, ReasoningFormat::Text},
                               TextPart{"Answer"}}));
  EXPECT_EQ(output->final_text, "Answer");
  EXPECT_EQ(script_->calls_made(), 2u);
}

TEST_F(StartAgentTest, CancelFlagDiscardsTheNextItemAndEndsWithTheCancelledPart) {
  probe_action = [&] { app_.handle().state<StreamRegistry>().find("s1")->store(true); };
  script_->push({t::text("Working"), t::tool_call("c1", "probe", ordered_json{{"say", "hi"}}),
                 t::final_usage(5, 5)});
  script_->push({t::text("never read"), t::final_usage(5, 5)});

  auto output = run();

  ASSERT_TRUE(output) << output.error().message;
  EXPECT_TRUE(output->cancelled);
  const std::string id = call_id(*output);
  EXPECT_EQ(output->parts,
            (std::vector<TurnPart>{TextPart{"Working"},
                                   ToolCallPart{id, "c1", "probe", ordered_json{{"say", "hi"}}},
                                   CancelledPart{}}));
  EXPECT_EQ(output->final_text, "Working");
  EXPECT_FALSE(output->usage);
  EXPECT_EQ(recorder_->names(),
            (std::vector<std::string>{"chat-text-delta", "chat-tool-call", "chat-cancelled"}));
  const ordered_json payload{{"session_id", "s1"}};
  EXPECT_EQ(recorder_->payloads("chat-cancelled"), std::vector<ordered_json>{payload});
  EXPECT_EQ(script_->calls_made(), 1u);
  EXPECT_FALSE(registered());
}

// Text held back as a possible tag when the run is cancelled reaches the transcript only at the
// run end, in its open text part ahead of the Cancelled part, and is never announced.
TEST_F(StartAgentTest, CancelledThinkTagRunKeepsHeldBackTextInItsTextPart) {
  provider_.type = "minimax";
  (*env_)["KORVANE_BENCH_VERBOSE"] = "1";
  on_stderr = [&] { app_.handle().state<StreamRegistry>().find("s1")->store(true); };
  script_->push({t::text("Hi <thi"), t::final_usage(1, 1)});

  auto output = run();

  ASSERT_TRUE(output) << output.error().message;
  EXPECT_TRUE(output->cancelled);
  EXPECT_EQ(output->parts, (std::vector<TurnPart>{TextPart{"Hi <thi"}, CancelledPart{}}));
  EXPECT_EQ(output->final_text, "Hi <thi");
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"chat-text-delta", R"({"session_id":"s1","text":"Hi "})"},
                          {"chat-cancelled", R"({"session_id":"s1"})"}}));
}

// Where the caller's stop request meets the run.
enum class StopAt { RetryWait, Tool, NextItem };

struct AbandonCase {
  std::string name;
  StopAt at;
  std::vector<std::string> events_before;
  friend void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.name; }
};

class StartAgentAbandon : public StartAgentTest,
                          public ::testing::WithParamInterface<AbandonCase> {};

INSTANTIATE_TEST_SUITE_P(
    StartAgentCases, StartAgentAbandon,
    ::testing::Values(AbandonCase{"InTheRetryWait", StopAt::RetryWait, {}},
                      AbandonCase{"InATool", StopAt::Tool, {"chat-tool-call"}},
                      AbandonCase{"WaitingForTheNextItem", StopAt::NextItem, {"chat-text-delta"}}),
    [](const auto& info) { return info.param.name; });

TEST_P(StartAgentAbandon, DropsEverythingAndEmitsNothingMore) {
  std::stop_source stop;
  auto request_stop = [&] { stop.request_stop(); };
  switch (GetParam().at) {
    case StopAt::RetryWait:
      timer_->on_sleep = request_stop;
      script_->push({k503Failure});
      break;
    case StopAt::Tool:
      probe_action = request_stop;
      script_->push(
          {t::tool_call("c1", "probe", ordered_json{{"say", "hi"}}), t::final_usage(1, 1)});
      break;
    case StopAt::NextItem:
      // The diagnostic line of the chunk is written just before the chunk is recorded; the
      // stream then blocks until the stop request.
      (*env_)["KORVANE_BENCH_VERBOSE"] = "1";
      on_stderr = request_stop;
      script_->push(t::ScriptedCall{{t::text("partial")}, std::nullopt, true});
      break;
  }
  script_->push({t::text("never sent"), t::final_usage(1, 1)});

  auto output = run(stop.get_token());

  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().abandoned);
  EXPECT_EQ(output.error().message, "");
  EXPECT_EQ(recorder_->names(), GetParam().events_before);
  EXPECT_EQ(script_->calls_made(), 1u);
  EXPECT_FALSE(registered());
}

TEST_F(StartAgentTest, ClientFailureReturnsTheFactoryTextAndLeavesNothingBehind) {
  provider_.api_key = "sk-bad\n";
  const auto factory = settings::providers::build_completion_client(provider_, "test-model", false);
  ASSERT_FALSE(factory);
  auto s = services();
  s.client_arm = provider_completion_model;

  auto output = start_agent(request(), std::move(s));

  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message, factory.error());
  EXPECT_FALSE(output.error().abandoned);
  EXPECT_TRUE(recorder_->events().empty());
  EXPECT_FALSE(registered());
  EXPECT_EQ(*stderr_, "");
}

// The default client arm against a loopback provider: a 503 is retried after its wait, and the
// second request streams the answer.
TEST_F(StartAgentTest, DefaultClientArmStreamsFromTheProvider) {
  const std::string events =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
      "data: [DONE]\n\n";
  test_support::MockProviderServer server(
      {test_support::MockResponse::text(503, "Service Unavailable"),
       test_support::MockResponse::event_stream({events})});
  provider_.base_url = server.base_url() + "/v1";
  provider_.api_key = "sk-test";
  auto s = services();
  StartAgentServices defaults{
      .app_handle = app_.handle(), .lsp_registry = registry_, .pending_questions = {}};
  s.client_arm = std::move(defaults.client_arm);

  auto output = start_agent(request(), std::move(s));

  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->parts, std::vector<TurnPart>{TextPart{"Hello"}});
  EXPECT_EQ(timer_->waits, std::vector<milliseconds>{milliseconds(1000)});
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/v1/chat/completions");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer sk-test");
  const auto body = ordered_json::parse(sent[1].body);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["max_tokens"], 16384);
  EXPECT_EQ(sent[0].body, sent[1].body);
}

// The Responses client over a plain keyed HTTP client: one turn reasons and asks for a read and
// a patch, the second answers; the run fixes the file and replays the reasoning, both calls and
// both results to the model.
TEST_F(StartAgentTest, ResponsesClientRunsATwoTurnToolFix) {
  namespace mr = test_support::responses;
  project_.write("notes.txt", "one\ntwo\n");
  const std::string patch_args = R"({"path":"notes.txt","old_string":"two","new_string":"three"})";
  test_support::MockProviderServer server(
      {mr::Turn("resp_1")
           .created()
           .summary_delta("rs_1", "Read, then patch.")
           .reasoning_done("rs_1", {"Read, then patch."}, "enc-1")
           .call_added("fc_r", "call_r", "read_file")
           .arguments("fc_r", R"({"path":"notes.txt"})")
           .call_done("fc_r", "call_r", "read_file", R"({"path":"notes.txt"})")
           .call_added("fc_p", "call_p", "patch_file")
           .call_done("fc_p", "call_p", "patch_file", patch_args)
           .completed(mr::usage(100, 20, 60))
           .response(),
       mr::Turn("resp_2")
           .created()
           .text("msg_2", "Patched ")
           .text("msg_2", "notes.")
           .message_done("msg_2", "Patched notes.")
           .completed(mr::usage(150, 5, 100))
           .response()});
  auto s = services();
  s.client_arm = [&](const settings::providers::Provider&,
                     const std::string& model) -> tl::expected<CompletionModelHandle, std::string> {
    auto client = quorl::providers::openai::ResponsesClientBuilder(
                      quorl::http_client::BearerAuth("sk-responses"))
                      .base_url(server.base_url() + "/v1")
                      .build();
    if (!client) return tl::unexpected(client.error().to_string());
    return quorl::providers::openai::responses_api::GenericResponsesCompletionModel::make(*client,
                                                                                          model);
  };

  auto output = start_agent(request(), std::move(s));

  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(project_.read("notes.txt"), "one\nthree\n");
  EXPECT_EQ(output->final_text, "Patched notes.");
  ASSERT_EQ(output->file_changes.size(), 1u);
  EXPECT_EQ(output->file_changes[0].path, "notes.txt");
  ASSERT_TRUE(output->usage);
  EXPECT_EQ(output->usage->input_tokens, 250u);  // summed over both turns
  EXPECT_EQ(output->usage->cached_input_tokens, 160u);

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.target, "/v1/responses");
    EXPECT_EQ(r.header("authorization"), "Bearer sk-responses");
  }
  const auto first = ordered_json::parse(sent[0].body);
  EXPECT_EQ(first["model"], "test-model");
  EXPECT_EQ(first["stream"], true);
  EXPECT_EQ(first["max_output_tokens"], 16384);
  EXPECT_EQ(first["input"][0]["role"], "system");
  const auto second = ordered_json::parse(sent[1].body);
  std::vector<std::string> replayed;
  for (const auto& item : second["input"]) {
    const std::string type = item["type"];
    if (type == "reasoning") {
      replayed.push_back("reasoning " + item["id"].get<std::string>() + " " +
                         dump(item["summary"]) + " " +
                         item["encrypted_content"].get<std::string>());
    } else if (type == "function_call") {
      replayed.push_back("call " + item["call_id"].get<std::string>() + " " +
                         item["arguments"].get<std::string>());
    } else if (type == "function_call_output") {
      replayed.push_back("output " + item["call_id"].get<std::string>());
    }
  }
  EXPECT_EQ(replayed,
            (std::vector<std::string>{
                R"(reasoning rs_1 [{"type":"summary_text","text":"Read, then patch."}] enc-1)",
                R"(call call_r {"path":"notes.txt"})", "call call_p " + patch_args, "output call_r",
                "output call_p"}));
}

// A Responses stream that fails in band or ends before its terminal event is no answer: asked
// again, its text is dropped, and the transcript and the final text hold the answer that came
// whole.
TEST_F(StartAgentTest, ResponsesAnswerFailedInBandOrCutShortIsAskedAgain) {
  namespace mr = test_support::responses;
  struct Case {
    std::string name;
    test_support::MockResponse response;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"error event",
       mr::Turn("resp_1")
           .created()
           .text("msg_1", "Hal")
           .raw({{"type", "error"},
                 {"code", "server_error"},
                 {"message", "The server had an error while processing your request."},
                 {"param", nullptr}})
           .text("msg_1", "f")
           .completed(mr::usage(1, 1, 0))
           .response(),
       "CompletionError: ProviderError: server_error: The server had an error while processing "
       "your request."},
      {"body ending before the response completed",
       mr::Turn("resp_1").created().text("msg_1", "Hal").message_done("msg_1", "Hal").response(),
       "CompletionError: ProviderError: stream ended before the answer finished"},
  };
  (*env_)["KORVANE_BENCH_VERBOSE"] = "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timer_->waits.clear();
    // Nothing of the cut answer ran: it is asked again, and only the whole answer is kept.
    test_support::MockProviderServer server({c.response, mr::Turn("resp_2")
                                                             .created()
                                                             .text("msg_2", "Done.")
                                                             .completed(mr::usage(1, 1, 0))
                                                             .response()});
    auto s = services();
    s.client_arm =
        [&](const settings::providers::Provider&,
            const std::string& model) -> tl::expected<CompletionModelHandle, std::string> {
      auto client = quorl::providers::openai::ResponsesClientBuilder(
                        quorl::http_client::BearerAuth("sk-responses"))
                        .base_url(server.base_url() + "/v1")
                        .build();
      if (!client) return tl::unexpected(client.error().to_string());
      return quorl::providers::openai::responses_api::GenericResponsesCompletionModel::make(*client,
                                                                                            model);
    };

    auto output = start_agent(request(), std::move(s));

    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(timer_->waits, std::vector<milliseconds>{milliseconds(1000)});
    EXPECT_NE(stderr_->find("retry 1/4 in 1000 ms: " + c.error), std::string::npos) << *stderr_;
    EXPECT_EQ(output->parts, std::vector<TurnPart>{TextPart{"Done."}});
    EXPECT_EQ(output->final_text, "Done.");
    EXPECT_EQ(server.request_count(), 2u);
  }
}

// The default arm for an Anthropic row: an overloaded service and a rate limit are retried with
// the rate-limit waits, and the third request streams the answer over the Messages protocol.
TEST_F(StartAgentTest, AnthropicArmRetriesOverloadAndRateLimitThenStreams) {
  namespace m = test_support::messages;
  test_support::MockProviderServer server(
      {m::error(529, "overloaded_error", "Overloaded"),
       m::error(429, "rate_limit_error", "Number of request tokens has exceeded your limit"),
       m::Turn{.thinking = "Easy.", .text = "Hello", .input_tokens = 30, .output_tokens = 4}
           .response()});
  provider_.type = "anthropic";
  provider_.base_url = server.base_url() + "/v1";
  provider_.api_key = "sk-ant-secret";
  auto s = services();
  StartAgentServices defaults{
      .app_handle = app_.handle(), .lsp_registry = registry_, .pending_questions = {}};
  s.client_arm = std::move(defaults.client_arm);

  auto output = start_agent(request(), std::move(s));

  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(timer_->waits, (std::vector<milliseconds>{milliseconds(4000), milliseconds(8000)}));
  ASSERT_EQ(output->parts.size(), 2u);
  EXPECT_EQ(output->parts[1], TurnPart{TextPart{"Hello"}});
  EXPECT_EQ(output->usage->input_tokens, 30u);
  EXPECT_EQ(output->usage->output_tokens, 4u);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), "sk-ant-secret");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.body, sent[0].body);
  }
  const auto body = ordered_json::parse(sent[0].body);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["max_tokens"], 16384);
  EXPECT_EQ(body["system"][0]["text"], "You fix bugs.");
  EXPECT_EQ(body["tool_choice"], (ordered_json{{"type", "auto"}}));
}

TEST_F(StartAgentTest, AnthropicBadRequestFailsWithTheProvidersMessage) {
  namespace m = test_support::messages;
  test_support::MockProviderServer server(
      {m::error(400, "invalid_request_error", "messages.1: unexpected tool_use_id")});
  provider_.type = "anthropic";
  provider_.base_url = server.base_url();
  provider_.api_key = "sk-ant-secret";
  auto s = services();
  StartAgentServices defaults{
      .app_handle = app_.handle(), .lsp_registry = registry_, .pending_questions = {}};
  s.client_arm = std::move(defaults.client_arm);

  auto output = start_agent(request(), std::move(s));

  ASSERT_TRUE(output) << output.error().message;
  EXPECT_TRUE(timer_->waits.empty());
  const std::string expected =
      "CompletionError: ProviderError: Invalid status code 400 Bad Request with message: "
      "invalid_request_error: messages.1: unexpected tool_use_id";
  EXPECT_EQ(output->parts, std::vector<TurnPart>{ErrorPart{expected}});
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(expected.find("sk-ant-secret"), std::string::npos);
}

// Only the terminal set's exec_command is the remote one, which this program never connects.
TEST_F(StartAgentTest, TerminalBenchExecCommandIsTheRemoteOne) {
  script_->push(
      {t::tool_call("c1", "exec_command", ordered_json{{"cmd", "echo hi"}}), t::final_usage(1, 1)});
  script_->push({t::final_usage(1, 1)});

  auto output = start_agent(request(ToolProfile::TerminalBench), services());

  ASSERT_TRUE(output) << output.error().message;
  ASSERT_EQ(output->parts.size(), 2u);
  const auto* result = std::get_if<ToolResultPart>(&output->parts[1]);
  ASSERT_NE(result, nullptr);
  EXPECT_NE(dump(result->output).find("terminal protocol is not initialized"), std::string::npos)
      << dump(result->output);
}

TEST_F(StartAgentTest, EditsByTheRunsToolsComeBackAsFileChanges) {
  project_.write("notes.txt", "one\ntwo\n");
  script_->push(
      {t::tool_call("c1", "read_file", ordered_json{{"path", "notes.txt"}}), t::final_usage(1, 1)});
  script_->push(
      {t::tool_call(
           "c2", "patch_file",
           ordered_json{{"path", "notes.txt"}, {"old_string", "two"}, {"new_string", "three"}}),
       t::final_usage(1, 1)});
  script_->push({t::text("Patched."), t::final_usage(1, 1)});

  auto output = run();

  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(project_.read("notes.txt"), "one\nthree\n");
  ASSERT_EQ(output->file_changes.size(), 1u);
  const auto& change = output->file_changes[0];
  EXPECT_EQ(change.tool, "patch_file");
  EXPECT_EQ(change.path, "notes.txt");
  EXPECT_EQ(change.additions, 1u);
  EXPECT_EQ(change.deletions, 1u);
  EXPECT_NE(change.diff.find("-two\n+three\n"), std::string::npos) << change.diff;
  EXPECT_EQ(output->final_text, "Patched.");
}

struct VerboseCase {
  std::string name;
  friend void PrintTo(const VerboseCase& c, std::ostream* os) { *os << c.name; }
  std::optional<std::string> before_tool;
  std::optional<std::string> after_tool;
  bool lines_before;
  bool lines_after;
};

class StartAgentVerbose : public StartAgentTest,
                          public ::testing::WithParamInterface<VerboseCase> {};

INSTANTIATE_TEST_SUITE_P(
    StartAgentCases, StartAgentVerbose,
    ::testing::Values(VerboseCase{"One", "1", "1", true, true},
                      VerboseCase{"Yes", "yes", "yes", true, true},
                      VerboseCase{"True", "true", "true", true, true},
                      VerboseCase{"Capitals", "TRUE", "YES", true, true},
                      VerboseCase{"On", "on", "ON", true, true},
                      VerboseCase{"Off", "off", "0", false, false},
                      VerboseCase{"Blanks", " true", "1 ", false, false},
                      VerboseCase{"NotUtf8", "\xff", "\xff", false, false},
                      VerboseCase{"Unset", std::nullopt, std::nullopt, false, false},
                      VerboseCase{"SwitchedOffWhileStreaming", "true", std::nullopt, true, false},
                      VerboseCase{"SwitchedOnWhileStreaming", "no", "yes", false, true}),
    [](const auto& info) { return info.param.name; });

TEST_P(StartAgentVerbose, LinesOnStandardError) {
  const VerboseCase& c = GetParam();
  auto set = [this](const std::optional<std::string>& value) {
    if (value) {
      (*env_)["KORVANE_BENCH_VERBOSE"] = *value;
    } else {
      env_->erase("KORVANE_BENCH_VERBOSE");
    }
  };
  provider_.base_url = "http://127.0.0.1:9/v1";
  set(c.before_tool);
  probe_action = [&] { set(c.after_tool); };
  script_->push({t::text("Look"), t::text("ing"),
                 t::tool_call("c1", "probe", ordered_json{{"say", "é"}}), t::final_usage(1, 1)});
  script_->push({t::text("Done"), t::final_usage(1, 1)});

  auto output = run();

  ASSERT_TRUE(output) << output.error().message;
  std::string expected;
  if (c.lines_before) {
    expected += "[korvane-swe] wire=chat-completions url=http://127.0.0.1:9/v1/chat/completions\n";
    expected += "Looking\n[korvane-swe] tool_call name=probe args={\"say\":\"é\"}\n";
  }
  if (c.lines_after) {
    expected += "[korvane-swe] tool_result internal_call_id=" + call_id(*output) + "\nDone";
  }
  EXPECT_EQ(*stderr_, expected);
}

struct ProfileCase {
  std::string name;
  friend void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }
  ToolProfile profile;
  bool plan_mode;
  std::vector<std::string> tools;
};

class StartAgentProfile : public StartAgentTest,
                          public ::testing::WithParamInterface<ProfileCase> {};

INSTANTIATE_TEST_SUITE_P(
    StartAgentCases, StartAgentProfile,
    ::testing::Values(
        ProfileCase{"PlanMode",
                    ToolProfile::Interactive,
                    true,
                    {"read_file", "exec_command", "web_search", "fetch", "search_symbol",
                     "get_symbols_overview", "find_referencing_symbols", "write_plan",
                     "update_plan_status", "ask_question", "notes_query", "tasks_query", "probe"}},
        ProfileCase{"Interactive", ToolProfile::Interactive, false, kInteractiveTools},
        ProfileCase{"SweBench", ToolProfile::SweBench, false, kEditingTools},
        ProfileCase{"SweBenchIgnoresPlanMode", ToolProfile::SweBench, true, kEditingTools},
        ProfileCase{"TerminalBench", ToolProfile::TerminalBench, false, {"exec_command", "probe"}},
        ProfileCase{"Three", ToolProfile{3}, true, {"exec_command", "probe"}},
        ProfileCase{"TwoHundred", ToolProfile{200}, false, {"exec_command", "probe"}},
        ProfileCase{"Max", ToolProfile{255}, true, {"exec_command", "probe"}}),
    [](const auto& info) { return info.param.name; });

TEST_P(StartAgentProfile, ToolsInRegistrationOrderAndFixedSettings) {
  const ProfileCase& c = GetParam();
  auto r = request(c.profile);
  subagents::SubagentCtx ctx{
      .app_handle = app_.handle(),
      .session_id = "s1",
      .project_path = project_.path(),
      .provider = provider_,
      .model = "test-model",
      .lsp_registry = registry_,
      .permission_hook = r.permission_hook,
      .persistent_memories = {},
      .subagent_usage = std::make_shared<SharedUsage>(),
      .change_collector = std::make_shared<tools::SharedFileChangeCollector>(),
      .client_arm = {}};
  const ToolValues values{project_.path().string(),
                          app_.handle(),
                          "s1",
                          registry_,
                          ctx.change_collector,
                          &ctx,
                          std::make_shared<std::atomic<std::uint64_t>>(0),
                          std::make_shared<SharedParts>()};

  const auto agent =
      assemble_agent(model_, r.preamble, r.permission_hook, select_tool_set(c.profile, c.plan_mode),
                     values, std::move(r.extra_tools));

  std::vector<std::string> names;
  for (const auto& definition : agent.tool_server_handle.get_tool_defs()) {
    names.push_back(definition.name);
  }
  EXPECT_EQ(names, c.tools);
  EXPECT_EQ(agent.max_tokens, 16384u);
  EXPECT_EQ(agent.default_turn_limit, 200u);
  EXPECT_EQ(agent.preamble, "You fix bugs.");
  EXPECT_FALSE(agent.temperature);
  EXPECT_FALSE(agent.additional_params);
  EXPECT_FALSE(agent.tool_choice);
  EXPECT_NE(agent.hook, nullptr);
}

TEST_F(StartAgentTest, PlanIdsOfThePlanModeRunAreItsOutputInCallOrder) {
  script_->push({t::tool_call("c1", "write_plan", ordered_json{{"title", "B"}, {"content", "b"}}),
                 t::tool_call("c2", "write_plan", ordered_json{{"title", "A"}, {"content", "a"}}),
                 t::final_usage(1, 1)});
  script_->push({t::text("Planned."), t::final_usage(1, 1)});
  auto r = request(ToolProfile::Interactive);
  r.plan_mode = true;
  auto output = start_agent(std::move(r), services());

  ASSERT_TRUE(output) << output.error().message;
  std::vector<std::string> written;
  for (const auto& part : output->parts) {
    if (const auto* result = std::get_if<ToolResultPart>(&part)) {
      written.push_back(result->output->at("id").get<std::string>());
    }
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(output->plan_artifacts, written);
  EXPECT_TRUE(std::filesystem::is_directory(project_.path() / ".korvaneos" / "plan"));
}

TEST(StartAgentPromptText, UserTextItemsJoinedOthersEmpty) {
  using quorl::completion::UserContent;
  quorl::completion::Image image{quorl::completion::DocumentSourceKind::url("http://x/i.png"),
                                 std::nullopt, std::nullopt, std::nullopt};
  Message mixed{Message::User{quorl::completion::OneOrMany<UserContent>::from_parts(
      UserContent::text("first "), {UserContent{image}, UserContent::text("second")})}};
  EXPECT_EQ(prompt_text(mixed), "first second");
  EXPECT_EQ(prompt_text(Message::assistant("not a prompt")), "");
  EXPECT_EQ(prompt_text(Message::system("rules")), "");
}

TEST(StartAgentUsage, SubagentUsageAddsCounterByCounterAndSaturates) {
  using quorl::completion::TokenUsage;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const TokenUsage added{5, 6, 11, 2, 1};
  EXPECT_EQ(add_saturating({}, added), added);
  EXPECT_EQ(add_saturating({max - 4, 1, max, 0, 0}, added), (TokenUsage{max, 7, max, 2, 1}));
}

}  // namespace
}  // namespace korvane::agents::chat
