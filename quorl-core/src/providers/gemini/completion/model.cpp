/*
 * Builds the body of a streaming call, wraps it in a POST request and hands that to an event
 * source. The body text comes from body_from_sent, which reuses texts kept in body_, or from the
 * whole build with create_request_body and write_body when tracing is on or the first way gives
 * nullopt. The second way needs an intact request, so body_from_sent moves nothing out of it
 * before its last step. The span joined or opened at the start goes into the returned stream.
 */
#include "providers/gemini/completion/model.hpp"

#include <fmt/format.h>

#include "http_client/sse/generic_event_source.hpp"
#include "providers/gemini/completion/function_tool.hpp"
#include "providers/gemini/completion/gemini_api_types/message_conversion.hpp"
#include "providers/gemini/completion/request_body.hpp"
#include "providers/gemini/streaming/decoder.hpp"
#include "providers/sent_body.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::gemini::completion {
namespace {

using quorl::completion::CompletionError;
using telemetry::Level;
using telemetry::Span;

constexpr std::string_view kCompletionsTarget = "quorl::completions";
constexpr std::string_view kTraceTarget = "quorl::streaming";

// A System message among the converted ones: its text goes to the system instruction.
constexpr unsigned kSystemText = 1;

namespace types = gemini_api_types;

// One message as the element of "contents" it becomes, a System message as nothing but its mark.
tl::expected<void, CompletionError> append_wire(const quorl::completion::Message& message,
                                                providers::WireElements& out) {
  if (std::holds_alternative<quorl::completion::Message::System>(message.value)) {
    // The mark lets body_from_sent tell whether the messages sent before include system text
    // without going through them.
    out.marks |= kSystemText;
    return {};
  }
  auto content = types::content_try_from(message);
  if (!content) return tl::unexpected(CompletionError(content.error()));
  json::TextWriter writer(json::TextWriter::Style::Compact);
  if (auto written = types::write(writer, *content); !written) {
    return tl::unexpected(CompletionError(written.error()));
  }
  out.append(std::move(writer).take());
  return {};
}

// The function-declarations tool of `tools` as one element.
tl::expected<void, CompletionError> write_function_tool(
    const std::vector<quorl::completion::ToolDefinition>& tools, providers::WireElements& out) {
  auto tool = tool_try_from(tools);
  if (!tool) return tl::unexpected(std::move(tool.error()));
  json::TextWriter writer(json::TextWriter::Style::Compact);
  writer.value(types::to_value(*tool));
  out.append(std::move(writer).take());
  return {};
}

// One part as one element.
tl::expected<void, CompletionError> write_part(const types::Part& part,
                                               providers::WireElements& out) {
  json::TextWriter writer(json::TextWriter::Style::Compact);
  if (auto written = types::write(writer, part); !written) {
    return tl::unexpected(CompletionError(written.error()));
  }
  out.append(std::move(writer).take());
  return {};
}

// Messages of other kinds add nothing, so the order of the calls is the order of the system texts.
void append_system_texts(const quorl::completion::Message& message, std::vector<std::string>& out) {
  if (const auto* system = std::get_if<quorl::completion::Message::System>(&message.value)) {
    out.push_back(system->content);
  }
}

}  // namespace

std::string streaming_endpoint(std::string_view model) {
  return fmt::format("/v1beta/models/{}:streamGenerateContent", model);
}

// Three outcomes: nullopt asks the caller for the whole build, an inner error is final, and an
// inner string is the finished body.
std::optional<tl::expected<std::string, CompletionError>> CompletionModel::body_from_sent(
    quorl::completion::CompletionRequest& request) const {
  // A message that fails leaves the error to the whole build, which reports the one it meets
  // first among conversions and writes.
  bool failed = false;
  providers::TurnSteps steps;
  steps.convert = [&failed](const quorl::completion::Message& message,
                            providers::WireElements& out) {
    auto done = append_wire(message, out);
    // Stays set once a conversion has failed, whatever later ones do; it is read after the body
    // has been put together.
    failed = failed || !done;
    return done;
  };
  // The documents ahead of the history: converted every time.
  providers::WireElements own;
  auto documents = request.normalized_documents();
  // This exit and the one after it come before anything is moved out of `request`, so stream can
  // still hand it to create_request_body.
  if (providers::user_messages_adjoin(request.chat_history, documents.has_value())) {
    return std::nullopt;
  }
  if (documents) {
    if (!steps.convert(*documents, own)) return std::nullopt;
  }
  // Filled in conversation order: the head here, then the shared and tail messages in steps.rest.
  // That step moves the list away, so it is good for one run.
  std::vector<std::string> system_texts;
  for (const auto& message : request.chat_history.head()) {
    append_system_texts(message, system_texts);
  }
  // Captures locals by reference, which holds because the steps are used only by the call at the
  // end of this function.
  steps.rest = [&](const providers::TurnMessages& messages) -> std::optional<providers::BodyText> {
    // When no message sent before was a System one, the shared history is not walked at all.
    if (messages.sent.marks & kSystemText) {
      const quorl::completion::MessageSpan shared = request.chat_history.shared();
      for (std::size_t k = 0; k < shared.size(); ++k) {
        append_system_texts(shared[k], system_texts);
      }
    }
    for (const auto& message : request.chat_history.tail()) {
      append_system_texts(message, system_texts);
    }
    // The function tools and the system instruction's first part (the preamble) as written
    // last time, unless they changed; the tools are converted after the parameters are read,
    // as the whole build does.
    std::vector<quorl::completion::ToolDefinition> function_tools = std::move(request.tools);
    // A moved-from vector has an unspecified content, and body_without_contents must see no tools,
    // since their text is supplied separately through `written`.
    request.tools.clear();
    auto body = body_without_contents(request, std::move(system_texts));
    if (!body) return tl::unexpected(std::move(body.error()));
    WrittenParts written;
    // Declared outside the block so that this share of the element, and with it the text, is still
    // held when write_body runs.
    std::shared_ptr<const providers::WireElements> tool;
    if (!function_tools.empty()) {
      auto kept = body_->tools.get(function_tools, 0, [&](providers::WireElements& out) {
        return write_function_tool(function_tools, out);
      });
      if (!kept) return tl::unexpected(std::move(kept.error()));
      tool = *kept;
      written.first_tool = tool->text;
    }
    std::shared_ptr<const providers::WireElements> first_part;
    if (body->system_instruction && !body->system_instruction->parts.empty()) {
      // Only the first part is kept this way. It has to be a text part, as std::get throws on any
      // other kind.
      const types::Part& part = body->system_instruction->parts.front();
      // Every system part is a text part of the same shape: its text tells it.
      const auto& text = std::get<types::PartKind::Text>(part.part.value).text;
      auto kept = body_->system.get(
          text, 0, [&](providers::WireElements& out) { return write_part(part, out); });
      if (!kept) return tl::unexpected(std::move(kept.error()));
      first_part = *kept;
      written.first_system_part = first_part->text;
    }
    // Written with no contents, whose array the texts then fill.
    auto rest = write_body(*body, json::TextWriter::Style::Compact, written);
    if (!rest) return tl::unexpected(CompletionError(std::move(rest.error())));
    constexpr std::string_view kEmptyContents = R"({"contents":[])";
    // Relies on write_body putting the empty "contents" array first. The 14 characters of that
    // opening are cut off, so {"contents":[],"x":1} leaves ,"x":1} to follow the filled array. The
    // element groups are passed in conversation order, with the documents ahead of the history.
    return body_->join(R"({"contents":)",
                       {&messages.own, &messages.head, &messages.sent, &messages.tail},
                       std::string_view(*rest).substr(kEmptyContents.size()));
  };
  auto out = providers::body_from_sent(*body_, request.chat_history, own, steps);
  // Checked before `out` is used, so a conversion error is dropped here and found again by the
  // whole build. Errors from steps.rest do not set the flag and are returned as they are.
  if (failed) return std::nullopt;
  return out;
}

tl::expected<quorl::streaming::StreamingCompletionResponse, CompletionError>
CompletionModel::stream(quorl::completion::CompletionRequest request) const {
  // Resolved first, because the request is moved from below while the name is still needed for the
  // URL.
  const std::string model = resolve_request_model(model_, request);

  // A caller that traces its own turn gets the usage on its span; otherwise the call has one.
  Span span = Span::current();
  if (span.is_disabled()) {
    std::vector<telemetry::Field> values = {
        {"gen_ai.operation.name", std::string("chat_streaming")},
        {"gen_ai.provider.name", std::string("gcp.gemini")},
        {"gen_ai.request.model", model}};
    if (request.preamble) values.push_back({"gen_ai.system_instructions", *request.preamble});
    values.push_back({"gen_ai.response.model", model});
    // The list of names is longer than the list of values: the response id and the token counts
    // have none yet, and the system instructions have one only when there is a preamble.
    span = Span::open(
        "chat_streaming", kCompletionsTarget, Level::Info,
        {"gen_ai.operation.name", "gen_ai.provider.name", "gen_ai.request.model",
         "gen_ai.system_instructions", "gen_ai.response.id", "gen_ai.response.model",
         "gen_ai.usage.output_tokens", "gen_ai.usage.input_tokens", "gen_ai.usage.cached_tokens"},
        std::move(values));
  }

  std::string body_text;
  // Asked once, so that the choice of build and the logging below agree even if the level changes
  // in between.
  const bool traced = telemetry::enabled(Level::Trace, kTraceTarget);
  std::optional<tl::expected<std::string, CompletionError>> from_sent;
  // The log needs the body as a structure that can be written indented, which the reused texts
  // cannot give.
  if (!traced) from_sent = body_from_sent(request);
  if (from_sent) {
    // No second attempt here: the settings may already have been moved out of the request.
    if (!*from_sent) return tl::unexpected(std::move(from_sent->error()));
    body_text = std::move(**from_sent);
  } else {
    auto body = create_request_body(std::move(request));
    if (!body) return tl::unexpected(std::move(body.error()));
    if (traced) {
      auto indented = write_body(*body, json::TextWriter::Style::Indented);
      if (!indented) return tl::unexpected(CompletionError(indented.error()));
      telemetry::event(Level::Trace, kTraceTarget,
                       "Gemini streaming completion request: " + *indented);
    }
    // Written separately from the indented form, so what is sent is compact whether or not the
    // call is traced.
    auto compact = write_body(*body, json::TextWriter::Style::Compact);
    if (!compact) return tl::unexpected(CompletionError(compact.error()));
    body_text = std::move(*compact);
  }

  // The URL carries the key: it goes to the transport and nowhere else.
  http_client::RequestBuilder builder(
      "POST", client_.ext().build_uri(client_.base_url(), streaming_endpoint(model),
                                      http_client::TransportKind::Streaming));
  for (const auto& [name, value] : client_.headers().entries()) {
    // Each call consumes the builder and returns it, so the result has to be assigned back before
    // the next header.
    builder = std::move(builder).header(name, value);
  }
  builder = std::move(builder).header("Content-Type", "application/json");
  auto prepared = std::move(builder).body(std::move(body_text));
  if (!prepared) return tl::unexpected(CompletionError(std::move(prepared.error())));

  // The source gets its own Client object, so the stream does not depend on this model staying
  // alive.
  http_client::sse::GenericEventSource source(std::make_shared<Client>(client_),
                                              std::move(*prepared), timer_);
  return quorl::streaming::StreamingCompletionResponse::stream(
      std::make_unique<streaming::GenerateContentStream>(std::move(source), std::move(span)));
}

}  // namespace quorl::providers::gemini::completion
