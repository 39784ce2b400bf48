#include "providers/openai/completion/streaming/decoder.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "telemetry/trace.hpp"

namespace quorl::providers::openai::completion::streaming {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string_view trim_left(std::string_view s) {
  auto start = s.find_first_not_of(kWhitespace);
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

std::string_view trim_right(std::string_view s) {
  auto end = s.find_last_not_of(kWhitespace);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

bool json_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

RawChoice make_delta(const std::string& id, const std::string& internal_call_id,
                     quorl::streaming::ToolCallDeltaPart part) {
  return RawChoice{RawChoice::ToolCallDelta{id, internal_call_id, std::move(part)}};
}

}  // namespace

std::optional<quorl::completion::TokenUsage> StreamingCompletionResponse::token_usage() const {
  quorl::completion::TokenUsage t;
  t.input_tokens = usage.prompt_tokens;
  t.output_tokens = usage.total_tokens - usage.prompt_tokens;
  t.total_tokens = usage.total_tokens;
  t.cached_input_tokens =
      usage.prompt_tokens_details ? usage.prompt_tokens_details->cached_tokens : 0;
  t.cache_creation_input_tokens = 0;
  return t;
}

RawStreamingToolCall finalize_completed_streaming_tool_call(RawStreamingToolCall call) {
  if (call.arguments.is_null()) call.arguments = json::Value::object();
  return call;
}

void ArgumentsScan::feed(std::string_view piece) {
  for (char c : piece) {
    switch (state_) {
      case State::Start:
        if (json_whitespace(c)) break;
        if (c != '{') {
          state_ = State::Spoiled;
          return;
        }
        state_ = State::Open;
        depth_ = 1;
        break;
      case State::Open:
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{') {
          ++depth_;
        } else if (c == '}' && --depth_ == 0) {
          state_ = State::Closed;
        }
        break;
      case State::Closed:
        if (!json_whitespace(c)) {
          state_ = State::Spoiled;
          return;
        }
        break;
      case State::Spoiled:
        return;
    }
  }
}

// A provider's error object sent in place of a chunk, as the failure it names.
static std::optional<quorl::completion::CompletionError> in_band_error(std::string_view data) {
  auto error = quorl::completion::error_object_of(data);
  if (!error) return std::nullopt;
  return quorl::completion::CompletionError::failed(quorl::completion::error_message(*error),
                                                    quorl::completion::service_failure(*error));
}

// The answer lost a part: it is no answer, and is asked again as a cut one while none of its
// calls ran.
static quorl::completion::CompletionError cut_answer(std::string what) {
  return quorl::completion::CompletionError::failed(
      std::move(what),
      quorl::completion::ProviderFailure::of(quorl::completion::ProviderFailure::Kind::CutShort));
}

// The choice of the first answer: the program asks for one, and a service that sends more is
// read for that one alone.
static StreamingChoice* first_answer(std::vector<StreamingChoice>& choices) {
  for (auto& choice : choices) {
    if (choice.index.value_or(0) == 0) return &choice;
  }
  return nullptr;
}

std::optional<quorl::completion::CompletionError> ChunkDecoder::on_data(std::string_view data,
                                                                        std::vector<RawChoice>& out,
                                                                        Clock::time_point now) {
  if (trim_right(trim_left(data)).empty()) return std::nullopt;
  if (data == "[DONE]") {
    done_ = true;
    return std::nullopt;
  }
  auto chunk = read_chunk(data);
  if (!chunk) {
    // A whole answer stands: what cannot be read after it is passed over.
    if (stands()) {
      telemetry::event(telemetry::Level::Debug, kStreamingTarget,
                       "Unreadable chunk after the finish reason",
                       {{"message", std::string(data)}});
      return std::nullopt;
    }
    if (auto message = in_band_error(data)) return lost(std::move(*message));
    telemetry::event(telemetry::Level::Error, kStreamingTarget, "Failed to parse SSE message",
                     {{"error", chunk.error().debug()}, {"message", std::string(data)}});
    if (!quorl::completion::may_carry_answer(data, "choices")) return std::nullopt;
    return unreadable(chunk.error());
  }
  if (chunk->usage) usage_ = chunk->usage;
  StreamingChoice* choice = first_answer(chunk->choices);
  // Some servers send an empty reason on every chunk: it finishes nothing.
  if (choice && choice->finish_reason && choice->finish_reason->text.empty()) {
    choice->finish_reason.reset();
  }
  // Routers report a failure in the middle of an answer inside a chunk: beside a choice that
  // it finishes (with the reason "error"), or without any choice. A whole answer stands
  // whatever such a chunk says.
  if (!stands() && (!choice || choice->finish_reason)) {
    if (auto message = in_band_error(data)) return lost(std::move(*message));
  }
  if (!choice) {
    telemetry::event(telemetry::Level::Debug, kStreamingTarget, "There is no choice");
    return std::nullopt;
  }
  // The chunk is ours: its texts move on instead of being copied.
  bool added = false;
  for (std::size_t k = 0; k < choice->delta.tool_calls.size(); ++k) {
    const StreamingToolCall& fragment = choice->delta.tool_calls[k];
    // A call without an index is the one at its place in the list: a lone call is call 0.
    added |= assemble(fragment.index.value_or(k), fragment, out);
  }
  if (choice == &chunk->choices.front() &&
      data.find("\"function_call\"") != std::string_view::npos) {
    auto older = read_older_call(data);
    if (!older) return stands() ? std::nullopt : std::optional(unreadable(older.error()));
    if (*older) {
      added |=
          assemble(kOlderCallIndex, StreamingToolCall{std::nullopt, std::nullopt, **older}, out);
    }
  }
  for (auto* reasoning : {&choice->delta.reasoning_content, &choice->delta.reasoning}) {
    if (*reasoning && !(*reasoning)->empty()) {
      added = true;
      out.push_back(RawChoice{RawChoice::ReasoningDelta{std::nullopt, std::move(**reasoning)}});
    }
  }
  if (choice->delta.content && !choice->delta.content->empty()) {
    added = true;
    out.push_back(RawChoice{RawChoice::Text{std::move(*choice->delta.content)}});
  }
  const bool finished_before = window_.finished();
  window_.on_chunk(now, added, choice->finish_reason.has_value());
  if (!choice->finish_reason) return std::nullopt;
  // A filter's reason after another finish reason is a repeated finish, as gateways send it.
  if (choice->finish_reason->is_content_filter() && !finished_before) {
    // The service cut the answer: none of its calls may run.
    return lost(quorl::completion::CompletionError::stopped(choice->finish_reason->text));
  }
  if (choice->finish_reason->is_length()) cut_by_length_ = true;
  if (choice->finish_reason->is_tool_calls()) called_ = choice->finish_reason->text;
  return std::nullopt;
}

quorl::completion::CompletionError ChunkDecoder::unreadable(const json::Error& error) {
  return lost(quorl::completion::CompletionError::lost_chunk(error));
}

std::optional<quorl::completion::CompletionError> ChunkDecoder::on_undecodable(
    std::string_view message) {
  if (stands()) {
    telemetry::event(telemetry::Level::Debug, kStreamingTarget, "Lost line after the finish reason",
                     {{"error", std::string(message)}});
    return std::nullopt;
  }
  return lost(quorl::completion::CompletionError::lost_part(std::string(message)));
}

quorl::completion::CompletionError ChunkDecoder::lost(quorl::completion::CompletionError error) {
  lose();
  return error;
}

void ChunkDecoder::lose() {
  // None of the answer's calls may run.
  lost_ = true;
  completed_.clear();
  pending_.clear();
}

bool ChunkDecoder::assemble(std::uint64_t index, const StreamingToolCall& fragment,
                            std::vector<RawChoice>& out) {
  const std::string* id = fragment.id && !fragment.id->empty() ? &*fragment.id : nullptr;
  const std::string* name = fragment.function.name && !fragment.function.name->empty()
                                ? &*fragment.function.name
                                : nullptr;
  // A fragment with another id at a busy index starts a new call there when it also brings
  // another name, or when the pending call's arguments are already one whole object (servers
  // that send each parallel call at index 0). Otherwise the pending call only changes its id.
  if (id) {
    auto existing = pending_.find(index);
    const auto other_call = [&](const RawStreamingToolCall& call) {
      if (call.id.empty() || call.id == *id) return false;
      if (call.arguments.is_object()) return true;
      return name != nullptr && !call.name.empty() && call.name != *name;
    };
    if (existing != pending_.end() && other_call(existing->second.call)) {
      RawStreamingToolCall done = std::move(existing->second.call);
      pending_.erase(existing);
      completed_.push_back(
          RawChoice{RawChoice::ToolCall{finalize_completed_streaming_tool_call(std::move(done))}});
    }
  }
  const bool arguments = fragment.function.arguments && !fragment.function.arguments->empty();
  auto it = pending_.find(index);
  if (it == pending_.end()) {
    // A fragment that names nothing and brings nothing is no call.
    if (!id && !name && !arguments) return false;
    it = pending_.emplace(index, Pending{RawStreamingToolCall::empty(), {}}).first;
  }
  RawStreamingToolCall& call = it->second.call;
  ArgumentsScan& scan = it->second.scan;
  if (id) call.id = *id;
  if (name) {
    call.name = *name;
    out.push_back(make_delta(call.id, call.internal_call_id,
                             {quorl::streaming::ToolCallDeltaPart::Name{*name}}));
  }
  if (arguments) {
    const std::string& piece = *fragment.function.arguments;
    const auto text_first = std::ranges::find_if_not(piece, json_whitespace);
    if (call.arguments.is_object() && call.arguments.empty() && text_first != piece.end() &&
        *text_first == '{') {
      // Some servers open the arguments with an empty object and then send them whole: the
      // empty object was their start, not a part of them.
      call.arguments = json::Value();
      scan = ArgumentsScan();
    }
    if (call.arguments.is_object()) {
      // Whitespace after a whole object leaves it whole; anything else makes the text unreadable,
      // and the text then continues from the object as it was read.
      if (text_first != piece.end()) {
        std::string text = json::dump(call.arguments);
        text += piece;
        call.arguments = std::move(text);
        scan.spoil();
      }
    } else {
      // Appended in place and parsed only when the text can be one whole object, so a call's
      // arguments cost their length once however finely they are cut.
      if (!call.arguments.is_string()) call.arguments = std::string();
      call.arguments.get_ref<std::string&>() += piece;
      scan.feed(piece);
      if (scan.may_be_complete()) {
        // The depth-limited reader: arguments nested beyond it stay text, like any unreadable
        // ones.
        if (auto parsed = json::parse(call.arguments.get_ref<const std::string&>())) {
          call.arguments = std::move(*parsed);
        } else {
          scan.spoil();
        }
      }
    }
    out.push_back(make_delta(call.id, call.internal_call_id,
                             {quorl::streaming::ToolCallDeltaPart::ArgumentsChunk{piece}}));
  }
  return name != nullptr || arguments;
}

// Arguments a tool can be handed: one whole JSON value, or none at all. The check reads the
// text without nesting on the stack, so no depth is too deep for it.
static bool whole_arguments(const json::Value& arguments) {
  if (!arguments.is_string()) return true;
  return nlohmann::ordered_json::accept(arguments.get_ref<const std::string&>());
}

std::optional<quorl::completion::CompletionError> ChunkDecoder::on_end(
    std::vector<RawChoice>& out) {
  std::optional<quorl::completion::CompletionError> error;
  if (!lost_ && answered()) {
    if (cut_by_length_) {
      // The limit cut the answer: a call whose arguments it cut never runs.
      std::erase_if(pending_,
                    [](const auto& entry) { return !entry.second.call.arguments.is_object(); });
    }
    std::vector<RawChoice> calls = std::move(completed_);
    for (auto& [index, pending] : pending_) {
      calls.push_back(RawChoice{
          RawChoice::ToolCall{finalize_completed_streaming_tool_call(std::move(pending.call))}});
    }
    const auto half = std::ranges::find_if(calls, [](const RawChoice& item) {
      return !whole_arguments(std::get<RawChoice::ToolCall>(item.value).call.arguments);
    });
    if (half != calls.end()) {
      // The answer was cut inside a call: no tool is handed half its arguments.
      error = cut_answer("the arguments of tool call " +
                         std::get<RawChoice::ToolCall>(half->value).call.name +
                         " did not arrive whole");
    } else if (called_ && calls.empty()) {
      error =
          cut_answer("finish reason " + *called_ + " came without a tool call that could be read");
    } else {
      for (auto& call : calls) out.push_back(std::move(call));
    }
  }
  completed_.clear();
  pending_.clear();
  out.push_back(RawChoice{RawChoice::FinalResponse{
      std::make_shared<const StreamingCompletionResponse>(usage_.value_or(Usage{}))}});
  return error;
}

}  // namespace quorl::providers::openai::completion::streaming
