// The body of StreamingPromptRequest::send: turns, items, history, turn limit and usage.

#include <fmt/format.h>

#include <cstdint>
#include <variant>

#include "agent/completion_request.hpp"
#include "agent/prompt_request/history.hpp"
#include "agent/prompt_request/streaming.hpp"
#include "agent/prompt_request/tool_call_step.hpp"
#include "json/dump.hpp"
#include "json/write.hpp"
#include "telemetry/trace.hpp"

namespace quorl::agent::prompt_request {

namespace {

using completion::Message;
using telemetry::Level;
using telemetry::Span;

constexpr std::string_view kTurnSpanTarget = "quorl::agent_chat";
constexpr std::string_view kUnnamedAgent = "Unnamed Agent";

// The messages' JSON form as one array, for the spans; nullopt when a message cannot be written.
std::optional<std::string> messages_json(const completion::MessageList& messages) {
  auto array = completion::to_json(messages);
  if (!array) return std::nullopt;
  return json::dump(*array);
}

void add_usage(completion::TokenUsage& sum, const completion::TokenUsage& usage) {
  sum.input_tokens += usage.input_tokens;
  sum.output_tokens += usage.output_tokens;
  sum.total_tokens += usage.total_tokens;
  sum.cached_input_tokens += usage.cached_input_tokens;
  sum.cache_creation_input_tokens += usage.cache_creation_input_tokens;
}

// A turn's answer as its items were read.
struct TurnAnswer {
  streaming::StreamingCompletionResponse response;
  TurnToolState tools;
  std::vector<completion::Reasoning> reasoning_blocks;
  std::string reasoning_delta_text;
  std::optional<std::optional<std::string>> reasoning_delta_id;
};

// A request of a turn whose provider failed.
struct FailedRequest {
  completion::CompletionError failure;
  // Part of the answer reached the consumer before the failure.
  bool answer_handed_over = false;
  // One of the answer's calls did: it may have run, so the answer cannot be asked again.
  bool call_handed_over = false;
};

class MultiTurnLoop {
 public:
  MultiTurnLoop(Message prompt, std::optional<std::vector<Message>> chat_history,
                std::size_t turn_limit, RequestSettings settings, std::unique_ptr<PromptHook> hook,
                std::optional<TurnRetry> retry, std::stop_token stop,
                const StreamConsumer& consumer)
      : has_history_(chat_history.has_value()),
        turn_limit_(turn_limit),
        settings_(std::move(settings)),
        hook_(std::move(hook)),
        retry_(std::move(retry)),
        stop_(std::move(stop)),
        consumer_(consumer) {
    if (chat_history) {
      for (auto& message : *chat_history) conversation_.push_back(std::move(message));
      history_size_ = conversation_.size();
    }
    conversation_.push_back(std::move(prompt));
  }

  SendOutcome run();

 private:
  std::string agent_name() const { return settings_.name.value_or(std::string(kUnnamedAgent)); }

  // Hands one element to the consumer. Returns the outcome that ends the loop when the consumer
  // stopped it or a stop was requested meanwhile.
  std::optional<SendOutcome> hand_over(StreamElement element) {
    if (consumer_(std::move(element)) == ConsumerAnswer::Stop) return SendOutcome::Stopped;
    if (stop_.stop_requested()) return SendOutcome::Cancelled;
    return std::nullopt;
  }

  SendOutcome end_with(StreamingError error) {
    consumer_(tl::unexpected(std::move(error)));
    return SendOutcome::Ended;
  }

  SendOutcome end_by_hook(std::string reason) {
    return end_with(cancelled_prompt_error(conversation_, std::move(reason)));
  }

  Span open_turn_span(const std::optional<std::string>& input_messages) const;

  struct TurnRequest {
    const Message& pending;
    completion::MessageSpan history;
    const std::optional<std::string>& input_text;
  };
  // The turn's whole answer, its tool calls run. A failed request is sent again, as it was,
  // while none of its answer's calls has been handed over and the retry policy allows; the
  // text and reasoning it handed over are dropped first. So no tool runs twice and no text is
  // kept twice.
  std::variant<SendOutcome, TurnAnswer> answer_turn(const TurnRequest& request);
  // One request of the turn: its items handed over and their tool calls run as they come.
  std::variant<SendOutcome, TurnAnswer, FailedRequest> read_answer(const TurnRequest& request);
  // The wait the retry policy asks for before the turn's request goes again; none when it is
  // not to go again.
  std::optional<std::chrono::milliseconds> retry_wait(const completion::CompletionError& failure,
                                                      std::uint32_t retries_made);
  // Sleeps `wait`; false when the stop came first.
  bool sleep(std::chrono::milliseconds wait);
  SendOutcome turn_limit_end(const Message& pending);

  // Whether the request came with a history: the final item then carries the new messages.
  bool has_history_;
  std::size_t turn_limit_;
  RequestSettings settings_;
  std::unique_ptr<PromptHook> hook_;
  std::optional<TurnRetry> retry_;
  std::stop_token stop_;
  const StreamConsumer& consumer_;

  // The history the request came with, then every message of this prompt: appended to only,
  // so each turn's request shares it instead of copying it.
  completion::MessageLog conversation_;
  std::size_t history_size_ = 0;
  std::size_t turn_counter_ = 0;
  completion::TokenUsage usage_{};
  bool text_since_final_flag_ = false;
  std::string text_since_final_;
};

Span MultiTurnLoop::open_turn_span(const std::optional<std::string>& input_messages) const {
  std::vector<telemetry::Field> values{{"gen_ai.operation.name", std::string("chat")},
                                       {"gen_ai.agent.name", agent_name()}};
  if (settings_.preamble) values.push_back({"gen_ai.system_instructions", *settings_.preamble});
  Span span = Span::open_with_parent(
      Span::current(), "chat_streaming", kTurnSpanTarget, Level::Info,
      {"gen_ai.operation.name", "gen_ai.agent.name", "gen_ai.system_instructions",
       "gen_ai.provider.name", "gen_ai.request.model", "gen_ai.response.id",
       "gen_ai.response.model", "gen_ai.usage.output_tokens", "gen_ai.usage.input_tokens",
       "gen_ai.usage.cache_read.input_tokens", "gen_ai.usage.cache_creation.input_tokens",
       "gen_ai.input.messages", "gen_ai.output.messages"},
      std::move(values));
  if (input_messages) span.record("gen_ai.input.messages", *input_messages);
  return span;
}

std::optional<std::chrono::milliseconds> MultiTurnLoop::retry_wait(
    const completion::CompletionError& failure, std::uint32_t retries_made) {
  if (!retry_ || !retry_->wait_before_retry || stop_.stop_requested()) return std::nullopt;
  return retry_->wait_before_retry(failure, retries_made);
}

bool MultiTurnLoop::sleep(std::chrono::milliseconds wait) {
  const std::shared_ptr<const http_client::Timer> timer =
      retry_->timer ? retry_->timer : http_client::steady_timer();
  return timer->sleep_until(http_client::saturating_deadline(timer->now(), wait), stop_);
}

std::variant<SendOutcome, TurnAnswer> MultiTurnLoop::answer_turn(const TurnRequest& request) {
  // What the hook has been told of the text since the last final response, as this turn found
  // it: a dropped answer's text is no part of it.
  const bool text_flag_before = text_since_final_flag_;
  const std::string text_before = text_since_final_;
  for (std::uint32_t retries = 0;; ++retries) {
    auto read = read_answer(request);
    if (auto* answer = std::get_if<TurnAnswer>(&read)) return std::move(*answer);
    if (auto* outcome = std::get_if<SendOutcome>(&read)) return *outcome;
    FailedRequest& failed = std::get<FailedRequest>(read);
    if (!failed.call_handed_over) {
      if (const auto wait = retry_wait(failed.failure, retries)) {
        if (failed.answer_handed_over) {
          text_since_final_flag_ = text_flag_before;
          text_since_final_ = text_before;
          if (auto out = hand_over(MultiTurnStreamItem{DroppedAnswer{}})) return *out;
        }
        if (sleep(*wait)) continue;
      }
    }
    if (stop_.stop_requested()) return SendOutcome::Cancelled;
    return end_with(StreamingError(std::move(failed.failure)));
  }
}

std::variant<SendOutcome, TurnAnswer, FailedRequest> MultiTurnLoop::read_answer(
    const TurnRequest& request) {
  Span turn_span = open_turn_span(request.input_text);
  auto builder = build_completion_request(settings_, request.pending, request.history);
  auto attempt = [&] {
    telemetry::Entered entered(turn_span);
    return std::move(builder).stream();
  }();
  turn_span = Span();
  if (stop_.stop_requested()) return SendOutcome::Cancelled;
  if (!attempt) return FailedRequest{std::move(attempt.error())};
  TurnAnswer answer{std::move(*attempt), {}, {}, {}, {}};
  // Tool-call fragments go to the hook only; everything else the consumer sees.
  bool handed_over = false;
  bool call_handed_over = false;
  auto hand = [&](StreamElement element) {
    handed_over = true;
    return hand_over(std::move(element));
  };
  for (auto next = answer.response.next(stop_); next; next = answer.response.next(stop_)) {
    if (stop_.stop_requested()) return SendOutcome::Cancelled;
    if (!next->has_value()) {
      return FailedRequest{std::move(next->error()), handed_over, call_handed_over};
    }
    auto& content = **next;
    using Content = streaming::StreamedAssistantContent;

    if (auto* text = std::get_if<Content::Text>(&content.value)) {
      if (!text_since_final_flag_) {
        text_since_final_.clear();
        text_since_final_flag_ = true;
      }
      if (hook_ != nullptr && hook_->reads_text_since_final()) text_since_final_ += text->text;
      if (hook_ != nullptr) {
        HookDecision decision = hook_->on_text_chunk(text->text, text_since_final_);
        if (auto* terminate = std::get_if<Terminate>(&decision)) {
          return end_by_hook(std::move(terminate->reason));
        }
      }
      if (auto out = hand(MultiTurnStreamItem{std::move(content)})) return *out;
    } else if (auto* call = std::get_if<Content::ToolCall>(&content.value)) {
      Span tool_span = Span::open_with_parent(
          Span::current(), "execute_tool", kPromptTarget, Level::Info,
          {"gen_ai.operation.name", "gen_ai.tool.type", "gen_ai.tool.name", "gen_ai.tool.call.id",
           "gen_ai.tool.call.arguments", "gen_ai.tool.call.result"},
          {{"gen_ai.operation.name", std::string("execute_tool")},
           {"gen_ai.tool.type", std::string("function")}});
      completion::ToolCall tool_call = call->tool_call;
      std::string internal_call_id = call->internal_call_id;
      call_handed_over = true;
      if (auto out = hand(MultiTurnStreamItem{std::move(content)})) return *out;
      auto step = [&] {
        telemetry::Entered entered(tool_span);
        return run_tool_call_step(ToolCallStepInput{tool_call, internal_call_id, hook_.get(),
                                                    conversation_, settings_.tool_server_handle},
                                  answer.tools, stop_);
      }();
      tool_span = Span();
      if (stop_.stop_requested()) return SendOutcome::Cancelled;
      if (!step) return end_with(std::move(step.error()));
      completion::ToolResult tool_result{
          tool_call.id, tool_call.call_id,
          completion::ToolResultContent::from_tool_output(std::move(*step))};
      if (auto out = hand(MultiTurnStreamItem{
              ToolResultItem{std::move(tool_result), std::move(internal_call_id)}})) {
        return *out;
      }
    } else if (auto* delta = std::get_if<Content::ToolCallDelta>(&content.value)) {
      if (hook_ != nullptr) {
        HookDecision decision =
            hook_->on_tool_call_chunk(delta->id, delta->internal_call_id, delta->content);
        if (auto* terminate = std::get_if<Terminate>(&decision)) {
          return end_by_hook(std::move(terminate->reason));
        }
      }
    } else if (auto* reasoning = std::get_if<Content::Reasoning>(&content.value)) {
      merge_reasoning_blocks(answer.reasoning_blocks, reasoning->reasoning);
      if (auto out = hand(MultiTurnStreamItem{std::move(content)})) return *out;
    } else if (auto* reasoning_delta = std::get_if<Content::ReasoningDelta>(&content.value)) {
      answer.reasoning_delta_text += reasoning_delta->reasoning;
      // A delta without id leaves the id open for a later one.
      if (!answer.reasoning_delta_id || !answer.reasoning_delta_id->has_value()) {
        answer.reasoning_delta_id = reasoning_delta->id;
      }
      if (auto out = hand(MultiTurnStreamItem{std::move(content)})) return *out;
    } else if (auto* final = std::get_if<Content::Final>(&content.value)) {
      if (final->response != nullptr) {
        if (auto usage = final->response->token_usage()) add_usage(usage_, *usage);
      }
      if (text_since_final_flag_) {
        if (hook_ != nullptr) {
          HookDecision decision = hook_->on_turn_response(final->response);
          if (auto* terminate = std::get_if<Terminate>(&decision)) {
            return end_by_hook(std::move(terminate->reason));
          }
        }
        if (auto out = hand(MultiTurnStreamItem{std::move(content)})) return *out;
        text_since_final_flag_ = false;
      }
    }
  }
  if (stop_.stop_requested()) return SendOutcome::Cancelled;
  return answer;
}

SendOutcome MultiTurnLoop::turn_limit_end(const Message& pending) {
  auto history = conversation_.copy_from(0);
  auto prompt = Message::user(pending.rag_text().value_or(std::string()));
  return end_with(StreamingError(
      std::make_shared<completion::PromptError>(completion::PromptError::max_turn_error(
          turn_limit_, std::move(history), std::move(prompt)))));
}

SendOutcome MultiTurnLoop::run() {
  while (true) {
    if (stop_.stop_requested()) return SendOutcome::Cancelled;

    // Turn start.
    Message pending = conversation_.back();
    // The counter is tested before it moves, so a prompt makes at most limit + 2 model calls.
    // (Written without limit + 1, which would wrap for the largest limit.)
    if (turn_counter_ > 0 && turn_counter_ - 1 > turn_limit_) return turn_limit_end(pending);
    ++turn_counter_;
    if (turn_limit_ > 1) {
      telemetry::event(
          Level::Info, kPromptTarget,
          fmt::format("Current conversation Turns: {}/{}", turn_counter_, turn_limit_));
    }
    completion::MessageSpan request_history = conversation_.prefix(conversation_.size() - 1);
    // The turn span's copy of the input is written only for a sink that takes the span.
    std::optional<std::string> input_text;
    if (telemetry::enabled(Level::Info, kTurnSpanTarget)) {
      input_text = messages_json(completion::MessageList({}, request_history, {pending}));
    }

    if (hook_ != nullptr) {
      HookDecision decision = hook_->on_turn_start(pending, request_history);
      if (auto* terminate = std::get_if<Terminate>(&decision)) {
        return end_by_hook(std::move(terminate->reason));
      }
    }

    auto answered = answer_turn(TurnRequest{pending, request_history, input_text});
    if (auto* outcome = std::get_if<SendOutcome>(&answered)) return *outcome;
    TurnAnswer& answer = std::get<TurnAnswer>(answered);
    auto& response = answer.response;
    TurnToolState& turn = answer.tools;
    std::vector<completion::Reasoning>& reasoning_blocks = answer.reasoning_blocks;
    const std::string& reasoning_delta_text = answer.reasoning_delta_text;
    const auto& reasoning_delta_id = answer.reasoning_delta_id;

    // Turn end.
    if (reasoning_blocks.empty() && !reasoning_delta_text.empty()) {
      auto reasoning = completion::Reasoning::new_(reasoning_delta_text);
      if (reasoning_delta_id && reasoning_delta_id->has_value()) {
        reasoning = std::move(reasoning).with_id(**reasoning_delta_id);
      }
      reasoning_blocks.push_back(std::move(reasoning));
    }
    std::string turn_text = assistant_text_from_choice(response.take_choice());
    Span current = Span::current();
    // Guarded: a record copies its value before the span can drop it.
    if (!current.is_disabled()) {
      current.record("gen_ai.completion", turn_text);
      if (auto output =
              messages_json(completion::OneOrMany<Message>::one(Message::assistant(turn_text)))) {
        current.record("gen_ai.output.messages", *output);
      }
    }

    if (!turn.tool_calls.empty() || !reasoning_blocks.empty()) {
      // The message stays in the conversation to its end, so the items after the first get
      // storage of their own number (none for a tool call alone).
      std::optional<completion::AssistantContent> first;
      std::vector<completion::AssistantContent> rest;
      rest.reserve(!turn_text.empty() + reasoning_blocks.size() + turn.tool_calls.size() - 1);
      auto add = [&](completion::AssistantContent item) {
        if (first) {
          rest.push_back(std::move(item));
        } else {
          first = std::move(item);
        }
      };
      if (!turn_text.empty()) add(completion::AssistantContent::text(turn_text));
      for (auto& block : reasoning_blocks) add({std::move(block)});
      for (auto& call : turn.tool_calls) add(std::move(call));
      // Not empty: a tool call or a reasoning block is there.
      conversation_.push_back(Message{Message::Assistant{
          response.id(), completion::OneOrMany<completion::AssistantContent>::from_parts(
                             std::move(*first), std::move(rest))}});
    }
    for (auto& result : turn.tool_results) {
      conversation_.push_back(tool_result_to_user_message(
          std::move(result.id), std::move(result.call_id), std::move(result.result)));
    }
    if (turn.tool_called) continue;

    // The last turn. Its message is read only as part of the final item's history, so without
    // a history the text is not copied into one.
    if (!turn_text.empty()) {
      if (has_history_) conversation_.push_back(Message::assistant(turn_text));
    } else {
      std::vector<telemetry::Field> fields{{"agent_name", agent_name()}};
      if (auto id = response.id()) fields.push_back({"message_id", *id});
      telemetry::event(Level::Warn, kPromptTarget,
                       "Streaming turn completed without assistant text; final response will be "
                       "empty",
                       std::move(fields));
    }
    current.record("gen_ai.usage.input_tokens", usage_.input_tokens);
    current.record("gen_ai.usage.output_tokens", usage_.output_tokens);
    current.record("gen_ai.usage.cache_read.input_tokens", usage_.cached_input_tokens);
    current.record("gen_ai.usage.cache_creation.input_tokens", usage_.cache_creation_input_tokens);
    telemetry::event(Level::Info, kPromptTarget, "Agent multi-turn stream finished");
    // The loop ends here: the final item takes the messages and the text instead of copies.
    std::optional<std::vector<Message>> history;
    if (has_history_) history = std::move(conversation_).take_from(history_size_);
    consumer_(MultiTurnStreamItem::final_response_with_history(std::move(turn_text), usage_,
                                                               std::move(history)));
    return SendOutcome::Ended;
  }
}

}  // namespace

SendOutcome StreamingPromptRequest::send(std::stop_token stop, const StreamConsumer& consumer) && {
  // A span already current (a sub-agent's tool call) stands in for the invocation span.
  Span agent_span = Span::current();
  if (agent_span.is_disabled()) {
    std::vector<telemetry::Field> values{
        {"gen_ai.operation.name", std::string("invoke_agent")},
        {"gen_ai.agent.name", settings_.name.value_or(std::string(kUnnamedAgent))}};
    if (settings_.preamble) {
      values.push_back({"gen_ai.system_instructions", *settings_.preamble});
    }
    agent_span =
        Span::open("invoke_agent", kPromptTarget, Level::Info,
                   {"gen_ai.operation.name", "gen_ai.agent.name", "gen_ai.system_instructions",
                    "gen_ai.prompt", "gen_ai.completion", "gen_ai.usage.input_tokens",
                    "gen_ai.usage.output_tokens", "gen_ai.usage.cache_read.input_tokens",
                    "gen_ai.usage.cache_creation.input_tokens"},
                   std::move(values));
  }
  if (auto text = prompt_.rag_text()) agent_span.record("gen_ai.prompt", *text);
  telemetry::Entered entered(agent_span);
  MultiTurnLoop loop(std::move(prompt_), std::move(history_), turn_limit_, std::move(settings_),
                     std::move(hook_), std::move(turn_retry_), std::move(stop), consumer);
  return loop.run();
}

}  // namespace quorl::agent::prompt_request
