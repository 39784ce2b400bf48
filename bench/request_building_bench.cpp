// One turn's request built over a long conversation: the prompt loop's bookkeeping, the neutral
// request and the chat-completions body, as far as the bytes that would be posted. The model
// refuses after writing the body, so nothing touches the network.
//
//   bench_request_building_bench --benchmark_filter=TurnRequest
//
// NextTurn is one turn of a running conversation: the turn before it was sent, and the request
// adds that turn's tool call and result, so only those are converted and written afresh. Its
// Responses and Gemini forms time the same turn on those providers' models; their WholeTurn
// forms write the same request's body from every message, as a conversation seen for the first
// time is written.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/builder.hpp"
#include "agent/completion_request.hpp"
#include "agent/prompt_request/history.hpp"
#include "agent/prompt_request/streaming.hpp"
#include "http_client/client.hpp"
#include "providers/anthropic/client.hpp"
#include "providers/anthropic/completion/model.hpp"
#include "providers/gemini/client.hpp"
#include "providers/gemini/completion/model.hpp"
#include "providers/gemini/completion/request_body.hpp"
#include "providers/openai/client.hpp"
#include "providers/openai/completion/model.hpp"
#include "providers/openai/completion/request.hpp"
#include "providers/openai/responses_api/model.hpp"
#include "tool/tool.hpp"

namespace {

namespace neutral = quorl::completion;
namespace openai = quorl::providers::openai::completion;
namespace pr = quorl::agent::prompt_request;
using neutral::Message;

// Builds the real chat body (the only costly part of posting), then refuses the call.
class BodyThenRefuse final : public neutral::CompletionModel {
 public:
  explicit BodyThenRefuse(std::shared_ptr<const openai::GenericCompletionModel> real)
      : real_(std::move(real)) {}

  tl::expected<quorl::streaming::StreamingCompletionResponse, neutral::CompletionError> stream(
      neutral::CompletionRequest request) const override {
    auto response = real_->stream(std::move(request));
    if (!response) return tl::unexpected(std::move(response.error()));
    return tl::unexpected(neutral::CompletionError::provider("refused after the body"));
  }

 private:
  std::shared_ptr<const openai::GenericCompletionModel> real_;
};

// `turns` tool turns: an assistant message calling a tool with a short argument object, then
// the tool's result of `result_bytes` bytes of source-like text.
std::vector<Message> tool_history(std::size_t turns, std::size_t result_bytes) {
  std::string line = "    int value = compute(\"ab\\c\", 42); // résumé\n";
  std::string result;
  while (result.size() < result_bytes) result += line;
  result.resize(result_bytes);
  std::vector<Message> out{Message::user("Fix the failing test in src/parser.cpp.")};
  for (std::size_t turn = 0; turn < turns; ++turn) {
    std::string id = "call_" + std::to_string(turn);
    neutral::ToolCall call{
        id, id,
        neutral::ToolFunction{"exec_command",
                              quorl::json::Value{{"command", "cat src/a.cpp"}, {"timeout", 30}}},
        std::nullopt, std::nullopt};
    out.push_back(Message{Message::Assistant{
        "msg_" + std::to_string(turn),
        std::move(*neutral::OneOrMany<neutral::AssistantContent>::many(
            {neutral::AssistantContent::text("Looking."), neutral::AssistantContent{call}}))}});
    out.push_back(pr::tool_result_to_user_message(id, id, result));
  }
  return out;
}

// The chat-completions model of a server that is never reached.
std::shared_ptr<const openai::GenericCompletionModel> chat_model() {
  auto client =
      quorl::providers::openai::CompletionsClientBuilder(quorl::http_client::BearerAuth("sk-b"))
          .base_url("http://127.0.0.1:9/v1")
          .build();
  return openai::GenericCompletionModel::make(*client, "bench-model");
}

// An agent with a preamble and no tools.
quorl::agent::Agent engineer(std::shared_ptr<const neutral::CompletionModel> model) {
  std::vector<std::unique_ptr<quorl::tool::ToolDyn>> no_tools;
  return quorl::agent::AgentBuilder<>(std::move(model))
      .preamble("You are a careful engineer.")
      .tools(std::move(no_tools))
      .build();
}

void TurnRequest(benchmark::State& state) {
  const auto turns = static_cast<std::size_t>(state.range(0));
  const auto result_bytes = static_cast<std::size_t>(state.range(1));
  auto agent = engineer(std::make_shared<const BodyThenRefuse>(chat_model()));
  const auto history = tool_history(turns, result_bytes);
  std::size_t history_bytes = 0;
  for (const auto& message : history) {
    if (auto* user = std::get_if<Message::User>(&message.value)) {
      for (const auto& item : user->content) {
        if (auto* tool = std::get_if<neutral::ToolResult>(&item.value)) {
          history_bytes += std::get<neutral::Text>(tool->content.first().value).text.size();
        }
      }
    }
  }

  for (auto _ : state) {
    state.PauseTiming();
    auto request = pr::StreamingPromptRequest::from_agent(agent, "Continue.").with_history(history);
    state.ResumeTiming();
    bool refused = false;
    std::move(request).send({}, [&](pr::StreamElement element) {
      refused = !element.has_value();
      return pr::ConsumerAnswer::Stop;
    });
    if (!refused) state.SkipWithError("the request was not built");
  }
  state.counters["history_bytes"] = static_cast<double>(history_bytes);
}
// 50 and 200 tool turns with 400-byte results, and 50 turns holding 2 MB of results.
BENCHMARK(TurnRequest)
    ->Args({50, 400})
    ->Args({200, 400})
    ->Args({50, 40 * 1024})
    ->Unit(benchmark::kMillisecond);

// The Responses model of a server that is never reached.
std::shared_ptr<const quorl::providers::openai::responses_api::GenericResponsesCompletionModel>
responses_model() {
  auto client =
      quorl::providers::openai::ResponsesClientBuilder(quorl::http_client::BearerAuth("sk-b"))
          .base_url("http://127.0.0.1:9/v1")
          .build();
  return quorl::providers::openai::responses_api::GenericResponsesCompletionModel::make(
      *client, "bench-model");
}

// The Gemini model of a server that is never reached.
std::shared_ptr<const quorl::providers::gemini::completion::CompletionModel> gemini_model() {
  namespace gemini = quorl::providers::gemini;
  auto client = gemini::ClientBuilder(gemini::NoKeyHeader{}, gemini::GeminiExtBuilder{"k"})
                    .base_url("http://127.0.0.1:9")
                    .build();
  return gemini::completion::CompletionModel::make(*client, "bench-model");
}

// The turn before is sent, then the next one is timed.
void next_turn(
    benchmark::State& state, std::shared_ptr<const neutral::CompletionModel> model,
    quorl::agent::Agent (*agent)(std::shared_ptr<const neutral::CompletionModel>) = engineer) {
  const auto turns = static_cast<std::size_t>(state.range(0));
  const auto result_bytes = static_cast<std::size_t>(state.range(1));
  const auto agent_of_model = agent(std::move(model));
  const auto& settings = agent_of_model.settings();
  const auto history = tool_history(turns, result_bytes);
  for (auto _ : state) {
    state.PauseTiming();
    neutral::MessageLog conversation;
    for (const auto& message : history) conversation.push_back(message);
    // The turn before: its prompt is the result before the last tool turn.
    const std::size_t before = conversation.size() - 2;
    auto sent =
        quorl::agent::build_completion_request(settings, conversation.prefix(before)[before - 1],
                                               conversation.prefix(before - 1))
            .stream();
    if (!sent) return state.SkipWithError("the turn before was not built");
    state.ResumeTiming();
    auto response = quorl::agent::build_completion_request(settings, conversation.back(),
                                                           conversation.prefix(before + 1))
                        .stream();
    if (!response) return state.SkipWithError("the request was not built");
    state.PauseTiming();
    response = tl::unexpected(neutral::CompletionError::provider("dropped"));
    sent = tl::unexpected(neutral::CompletionError::provider("dropped"));
    state.ResumeTiming();
  }
}

// A tool that only describes itself, with a schema of about 1 KB.
class DescribedTool final : public quorl::tool::ToolDyn {
 public:
  explicit DescribedTool(int index) : name_("tool_" + std::to_string(index)) {}
  std::string name() const override { return name_; }
  neutral::ToolDefinition definition(std::string) const override {
    quorl::json::Value properties = quorl::json::Value::object();
    for (int k = 0; k < 6; ++k) {
      properties["argument_" + std::to_string(k)] = {
          {"type", k % 2 == 0 ? "string" : "integer"},
          {"description", "What the tool does with this argument, when it is given, and why."}};
    }
    return {name_,
            "Runs one step of the task: reads, edits or runs something in the repository and "
            "reports what it saw. Use it when the step needs it.",
            {{"type", "object"}, {"properties", properties}, {"required", {"argument_0"}}}};
  }
  tl::expected<std::string, quorl::tool::ToolError> call(std::string,
                                                         std::stop_token) const override {
    return tl::unexpected(quorl::tool::ToolError::tool_call_error("not run here"));
  }

 private:
  std::string name_;
};

// An agent with a coding agent's long preamble and a dozen tools.
quorl::agent::Agent coder(std::shared_ptr<const neutral::CompletionModel> model) {
  std::string preamble;
  while (preamble.size() < 21 * 1024 + 512) {
    preamble +=
        "- Read the code before you change it; keep each edit small and run the \"tests\".\n";
  }
  std::vector<std::unique_ptr<quorl::tool::ToolDyn>> tools;
  for (int k = 0; k < 12; ++k) tools.push_back(std::make_unique<DescribedTool>(k));
  return quorl::agent::AgentBuilder<>(std::move(model))
      .preamble(std::move(preamble))
      .tools(std::move(tools))
      .build();
}

// The Anthropic model of a server that is never reached, with prompt caching.
std::shared_ptr<const quorl::providers::anthropic::completion::GenericCompletionModel>
anthropic_model() {
  namespace anthropic = quorl::providers::anthropic;
  auto client = anthropic::AnthropicClientBuilder(anthropic::AnthropicKey("k"))
                    .base_url("http://127.0.0.1:9/v1/")
                    .build();
  return std::make_shared<const anthropic::completion::GenericCompletionModel>(
      *client, anthropic::completion::BodySettings{"bench-model", std::uint64_t{4096}, true, false,
                                                   std::nullopt});
}

void NextTurn(benchmark::State& state) { next_turn(state, chat_model()); }
BENCHMARK(NextTurn)
    ->Args({50, 400})
    ->Args({200, 400})
    ->Args({50, 40 * 1024})
    ->Unit(benchmark::kMicrosecond);

void NextTurnResponses(benchmark::State& state) { next_turn(state, responses_model()); }
BENCHMARK(NextTurnResponses)
    ->Args({50, 400})
    ->Args({200, 400})
    ->Args({50, 40 * 1024})
    ->Unit(benchmark::kMicrosecond);

void NextTurnGemini(benchmark::State& state) { next_turn(state, gemini_model()); }
BENCHMARK(NextTurnGemini)
    ->Args({50, 400})
    ->Args({200, 400})
    ->Args({50, 40 * 1024})
    ->Unit(benchmark::kMicrosecond);

void NextTurnCoder(benchmark::State& state) { next_turn(state, chat_model(), coder); }
BENCHMARK(NextTurnCoder)->Args({50, 400})->Args({200, 400})->Unit(benchmark::kMicrosecond);

void NextTurnCoderAnthropic(benchmark::State& state) { next_turn(state, anthropic_model(), coder); }
BENCHMARK(NextTurnCoderAnthropic)->Args({50, 400})->Unit(benchmark::kMicrosecond);

void NextTurnCoderResponses(benchmark::State& state) { next_turn(state, responses_model(), coder); }
BENCHMARK(NextTurnCoderResponses)->Args({50, 400})->Unit(benchmark::kMicrosecond);

void NextTurnCoderGemini(benchmark::State& state) { next_turn(state, gemini_model(), coder); }
BENCHMARK(NextTurnCoderGemini)->Args({50, 400})->Unit(benchmark::kMicrosecond);

// The same turn's request, its body written from every message: `write` gives the bytes.
template <class Write>
void whole_turn(benchmark::State& state, const Write& write) {
  const auto turns = static_cast<std::size_t>(state.range(0));
  const auto result_bytes = static_cast<std::size_t>(state.range(1));
  const auto settings = engineer(chat_model()).settings();
  const auto history = tool_history(turns, result_bytes);
  neutral::MessageLog conversation;
  for (const auto& message : history) conversation.push_back(message);
  const std::size_t before = conversation.size() - 2;
  for (auto _ : state) {
    auto request = quorl::agent::build_completion_request(settings, conversation.back(),
                                                          conversation.prefix(before + 1))
                       .build();
    benchmark::DoNotOptimize(write(std::move(request)).size());
  }
}

void WholeTurnResponses(benchmark::State& state) {
  const auto model = responses_model();
  whole_turn(state, [&](neutral::CompletionRequest request) {
    auto body = model->create_completion_request(std::move(request));
    if (!body) return std::string();
    body->stream = true;
    return quorl::providers::openai::responses_api::write_compact(*body);
  });
}
BENCHMARK(WholeTurnResponses)
    ->Args({50, 400})
    ->Args({200, 400})
    ->Args({50, 40 * 1024})
    ->Unit(benchmark::kMicrosecond);

void WholeTurnGemini(benchmark::State& state) {
  namespace gc = quorl::providers::gemini::completion;
  whole_turn(state, [](neutral::CompletionRequest request) {
    auto body = gc::create_request_body(std::move(request));
    if (!body) return std::string();
    auto text = gc::write_body(*body, quorl::json::TextWriter::Style::Compact);
    return text ? std::move(*text) : std::string();
  });
}
BENCHMARK(WholeTurnGemini)
    ->Args({50, 400})
    ->Args({200, 400})
    ->Args({50, 40 * 1024})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
