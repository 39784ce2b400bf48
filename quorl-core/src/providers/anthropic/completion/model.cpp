/*
 * Turns one neutral completion request into the Messages body text and hands it to the streaming
 * layer. `stream` first tries `body_from_sent`, which joins stored message texts with newly
 * written ones, and falls back to `build_request_body` when that declines or when the trace log
 * needs the body as JSON. Both ways end in `body_around_messages`, but each handles the messages,
 * system texts and cache marks itself, so a rule changed in one has to change in the other. The
 * stored texts live in `body_`, which copies of a model share.
 */
#include "providers/anthropic/completion/model.hpp"

#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "providers/anthropic/streaming/stream.hpp"
#include "providers/sent_body.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::anthropic::completion {
namespace {

using telemetry::Level;
using telemetry::Span;

constexpr std::string_view kCompletionsTarget = "quorl::completions";
// A bit in the marks of written elements: a system text stood among these messages and was left
// out of their text.
constexpr unsigned kSystemMessage = 1;

}  // namespace

// Whatever forces a whole build is looked for first, because the `rest` step moves the tools and
// parameters out of `request` and a fallback after that would lose them. An error inside the
// optional is a final answer and not a reason to fall back.
std::optional<tl::expected<std::string, neutral::CompletionError>>
GenericCompletionModel::body_from_sent(neutral::CompletionRequest& request) const {
  using Result = tl::expected<std::string, neutral::CompletionError>;
  using Done = tl::expected<void, neutral::CompletionError>;
  const neutral::MessageList& history = request.chat_history;
  // The last message carries the cache mark; extra parameters may replace the messages.
  if (history.tail().empty() ||
      std::holds_alternative<neutral::Message::System>(history.tail().back().value)) {
    return std::nullopt;
  }
  const auto& params = request.additional_params;
  if (params && !params->is_null() && (!params->is_object() || params->contains("messages"))) {
    return std::nullopt;
  }
  auto max_tokens = max_tokens_for(settings_, request);
  if (!max_tokens) return Result(tl::unexpected(std::move(max_tokens.error())));
  auto documents = request.normalized_documents();
  // `build_request_body` folds user turns that follow each other into one message, which texts
  // written message by message cannot reproduce.
  if (providers::user_messages_adjoin(history, documents.has_value())) return std::nullopt;

  // A message written ahead of the last one; a system text is only marked here.
  auto convert = [this](const neutral::Message& message, providers::WireElements& out) -> Done {
    if (std::holds_alternative<neutral::Message::System>(message.value)) {
      out.marks |= kSystemMessage;
      return {};
    }
    auto converted = Message::try_from(message);
    if (!converted) return tl::unexpected(neutral::CompletionError(converted.error()));
    // Matches `apply_cache_control`, which leaves no mark ahead of the last message. With prompt
    // caching off the blocks are written as converted.
    if (settings_.prompt_caching) clear_cache_marks(*converted);
    out.append(json::dump(to_json(*converted)));
    return {};
  };
  // The request's own messages: their system texts become system blocks.
  std::vector<SystemContent> system;
  // System texts are collected in sending order: the preamble, then any from the documents and the
  // head, and last those the `tail` step adds.
  if (request.preamble && !request.preamble->empty()) {
    system.push_back(SystemContent{*request.preamble, std::nullopt});
  }
  // Differs from `convert` in that a system text joins `system` and leaves no mark on `out`, so
  // `own` and the tail never carry `kSystemMessage` from here.
  auto convert_own = [&](const neutral::Message& message, providers::WireElements& out) -> Done {
    if (auto* text = std::get_if<neutral::Message::System>(&message.value)) {
      if (!text->content.empty()) system.push_back(SystemContent{text->content, std::nullopt});
      return {};
    }
    return convert(message, out);
  };
  providers::WireElements own;
  if (documents) {
    if (auto done = convert_own(*documents, own); !done)
      return Result(tl::unexpected(done.error()));
  }
  // Only the system texts of the head are taken here; its other messages are left to the steps
  // below.
  for (const auto& message : history.head()) {
    if (auto* text = std::get_if<neutral::Message::System>(&message.value)) {
      if (!text->content.empty()) system.push_back(SystemContent{text->content, std::nullopt});
    }
  }

  providers::TurnSteps steps;
  steps.convert = convert;
  // A system text among the messages sent goes between the blocks: built whole.
  steps.takes_sent = [](const providers::WireElements& sent) {
    return (sent.marks & kSystemMessage) == 0;
  };
  // Has to run before the `rest` step, which reads the system list that this step completes and
  // marks.
  steps.tail = [&](providers::WireElements& tail) -> Done {
    const auto& last_turn = history.tail();
    // With three messages in the tail, `k` takes 0 and 1, and index 2 is left for the marked write
    // below. The check at the top has ruled out a system text there.
    for (std::size_t k = 0; k + 1 < last_turn.size(); ++k) {
      if (auto done = convert_own(last_turn[k], tail); !done) return done;
    }
    auto last = Message::try_from(last_turn.back());
    if (!last) return tl::unexpected(neutral::CompletionError(last.error()));
    // Old marks go first so that the last block ends up with the only one. The system list is
    // complete by now, so its back is the block to mark.
    if (settings_.prompt_caching) {
      clear_cache_marks(*last);
      mark_last_block(*last);
      if (!system.empty()) system.back().cache_control = CacheControl{};
    }
    tail.append(json::dump(to_json(*last)));
    return {};
  };
  steps.rest = [&](const providers::TurnMessages& messages) -> std::optional<Result> {
    // The first system block, the preamble's, as written last time unless it changed.
    static const providers::WireElements kNone;
    std::shared_ptr<const providers::WireElements> first;
    providers::WireElements blocks;
    if (!system.empty()) {
      // The stored text is looked up by the block's text and by whether it is marked. With prompt
      // caching on, a lone block is also the last and uses 1; with two blocks the second gets the
      // mark and the first uses 0. Without that number a marked text could be reused for an
      // unmarked block.
      first = *body_->system.get(system.front().text, system.front().cache_control ? 1 : 0,
                                 [&](providers::WireElements& written) {
                                   written.append(json::dump(to_json(system.front())));
                                   return Done();
                                 });
      for (std::size_t k = 1; k < system.size(); ++k) {
        blocks.append(json::dump(to_json(system[k])));
      }
    }
    // The tools as they were written last time, unless they changed or the parameters add
    // their own.
    std::shared_ptr<const providers::WireElements> tools;
    // When the parameters bring tools, the list has to be put together by `body_around_messages`,
    // and `kNone` fills the tools entry of the write below.
    if (!request.tools.empty() && !(params && params->contains("tools"))) {
      tools = *body_->tools.get(request.tools, 0, [&](providers::WireElements& written) {
        for (const auto& tool : request.tools) {
          written.append(
              json::dump(to_json(ToolDefinition{tool.name, tool.description, tool.parameters})));
        }
        return Done();
      });
    }
    std::string model = request.model_override.value_or(settings_.model);
    // Placeholders keep the places of the texts, so key order and overriding parameters are
    // settled by the same code as in a whole build.
    auto body = body_around_messages(
        settings_, request, std::move(model), *max_tokens,
        first ? providers::placeholder() : json::Value(), providers::placeholder(),
        tools ? std::optional(providers::placeholder()) : std::nullopt);
    if (!body) return tl::unexpected(std::move(body.error()));
    return body_->write(
        *body, {{"messages", {&messages.own, &messages.head, &messages.sent, &messages.tail}},
                {"system", {first ? first.get() : &kNone, &blocks}},
                {"tools", {tools ? tools.get() : &kNone}}});
  };
  return providers::body_from_sent(*body_, history, own, steps);
}

tl::expected<quorl::streaming::StreamingCompletionResponse, neutral::CompletionError>
GenericCompletionModel::stream(neutral::CompletionRequest request) const {
  const std::string model = request.model_override.value_or(settings_.model);
  std::optional<std::string> preamble = request.preamble;

  // A caller that traces its own turn gets the response fields on its span; otherwise the call
  // has one.
  Span span = Span::current();
  if (span.is_disabled()) {
    std::vector<telemetry::Field> values{{"gen_ai.operation.name", std::string("chat_streaming")},
                                         {"gen_ai.provider.name", std::string("anthropic")},
                                         {"gen_ai.request.model", model}};
    if (preamble) values.push_back({"gen_ai.system_instructions", *preamble});
    values.push_back({"gen_ai.response.model", model});
    // The field names are all declared at opening, also those without a value yet, such as the
    // response id and the token counts.
    span = Span::open(
        "chat_streaming", kCompletionsTarget, Level::Info,
        {"gen_ai.operation.name", "gen_ai.provider.name", "gen_ai.request.model",
         "gen_ai.system_instructions", "gen_ai.response.id", "gen_ai.response.model",
         "gen_ai.usage.output_tokens", "gen_ai.usage.input_tokens",
         "gen_ai.usage.cache_read.input_tokens", "gen_ai.usage.cache_creation.input_tokens",
         "gen_ai.input.messages", "gen_ai.output.messages"},
        std::move(values));
  }

  // A traced call skips the stored texts, since the log prints the body from a JSON value.
  const bool traced = telemetry::enabled(Level::Trace, streaming::kStreamingTarget) &&
                      telemetry::enabled(Level::Trace, kCompletionsTarget);
  std::optional<tl::expected<std::string, neutral::CompletionError>> text;
  if (!traced) text = body_from_sent(request);
  if (!text) {
    auto body = build_request_body(settings_, std::move(request));
    if (!body) return tl::unexpected(std::move(body.error()));
    if (traced) {
      // The `replace` handler substitutes invalid UTF-8, where nlohmann's default would throw from
      // a mere log line.
      telemetry::event(
          Level::Trace, kCompletionsTarget,
          "Anthropic completion request: " +
              body->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    text = json::dump(*body);
  }
  // One of the two ways has filled `text` by now: the optional said whether a body was attempted,
  // the expected inside says whether it succeeded.
  if (!*text) return tl::unexpected(std::move(text->error()));

  auto builder = client_.post(kMessagesPath);
  if (!builder) return tl::unexpected(neutral::CompletionError(std::move(builder.error())));
  auto prepared = std::move(*builder).body(std::move(**text));
  if (!prepared) return tl::unexpected(neutral::CompletionError(std::move(prepared.error())));
  // The stream gets its own copy of the client, so it does not refer to a member of this model.
  return streaming::send_messages_request(std::make_shared<AnthropicClient>(client_),
                                          std::move(*prepared), std::move(span));
}

}  // namespace quorl::providers::anthropic::completion
