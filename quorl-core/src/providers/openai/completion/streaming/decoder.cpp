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

// Whether a chunk brings a part of the answer: text, reasoning, or a call's fragments.
static bool carries_answer(const StreamingCompletionChunk& chunk, std::string_view data) {
  for (const auto& choice : chunk.choices) {
    if ((choice.delta.content && !choice.delta.content->empty()) ||
        (choice.delta.reasoning_content && !choice.delta.reasoning_content->empty()) ||
        !choice.delta.tool_calls.empty()) {
      return true;
    }
  }
  return data.find("\"function_call\"") != std::string_view::npos &&
         read_older_call(data).value_or(std::nullopt).has_value();
}

// The answer lost a part: it is no answer, and is asked again as a cut one while none of its
// calls ran.
static quorl::completion::CompletionError cut_answer(std::string what) {
  return quorl::completion::CompletionError::failed(
      std::move(what),
      quorl::completion::ProviderFailure::of(quorl::completion::ProviderFailure::Kind::CutShort));
}

std::optional<quorl::completion::CompletionError> ChunkDecoder::on_data(
    std::string_view data, std::vector<RawChoice>& out) {
  if (trim_right(trim_left(data)).empty()) return std::nullopt;
  if (data == "[DONE]") {
    answered_ = true;
    done_ = true;
    return std::nullopt;
  }
  auto chunk = read_chunk(data);
  if (answered_) {
    // The answer finished: the usage and filter results that services send behind it are
    // taken, but a part of the answer after its finish means it cannot be read whole.
    if (chunk && chunk->usage) usage_ = chunk->usage;
    telemetry::event(telemetry::Level::Debug, kStreamingTarget, "Chunk after the finish reason",
                     {{"message", std::string(data)}});
    if (chunk && carries_answer(*chunk, data)) {
      return lost(cut_answer("the answer went on after its finish reason"));
    }
    return std::nullopt;
  }
  if (!chunk) {
    if (auto message = in_band_error(data)) return message;
    telemetry::event(telemetry::Level::Error, kStreamingTarget, "Failed to parse SSE message",
                     {{"error", chunk.error().debug()}, {"message", std::string(data)}});
    if (!quorl::completion::may_carry_answer(data, "choices")) return std::nullopt;
    return unreadable(chunk.error());
  }
  if (chunk->usage) usage_ = chunk->usage;
  // Some servers send an empty reason on every chunk: it finishes nothing.
  for (auto& choice : chunk->choices) {
    if (choice.finish_reason && choice.finish_reason->text.empty()) choice.finish_reason.reset();
  }
  // Routers report a failure in the middle of an answer inside a chunk: beside a choice that
  // it finishes (with the reason "error"), or without any choice.
  const bool finishing = !chunk->choices.empty() && chunk->choices.front().finish_reason;
  if (chunk->choices.empty() || finishing) {
    if (auto message = in_band_error(data)) return message;
  }
  if (chunk->choices.empty()) {
    telemetry::event(telemetry::Level::Debug, kStreamingTarget, "There is no choice");
    return std::nullopt;
  }
  // The chunk is ours: its texts move on instead of being copied.
  StreamingChoice& choice = chunk->choices.front();
  for (std::size_t k = 0; k < choice.delta.tool_calls.size(); ++k) {
    const StreamingToolCall& fragment = choice.delta.tool_calls[k];
    // A call without an index is the one at its place in the list: a lone call is call 0.
    assemble(fragment.index.value_or(k), fragment, out);
  }
  if (data.find("\"function_call\"") != std::string_view::npos) {
    auto older = read_older_call(data);
    if (!older) return unreadable(older.error());
    if (*older)
      assemble(kOlderCallIndex, StreamingToolCall{std::nullopt, std::nullopt, **older}, out);
  }
  if (choice.delta.reasoning_content && !choice.delta.reasoning_content->empty()) {
    out.push_back(RawChoice{
        RawChoice::ReasoningDelta{std::nullopt, std::move(*choice.delta.reasoning_content)}});
  }
  if (choice.delta.content && !choice.delta.content->empty()) {
    out.push_back(RawChoice{RawChoice::Text{std::move(*choice.delta.content)}});
  }
  if (!choice.finish_reason) return std::nullopt;
  answered_ = true;
  if (choice.finish_reason->is_content_filter()) {
    // The service cut the answer: none of its calls may run.
    completed_.clear();
    pending_.clear();
    return quorl::completion::CompletionError::stopped(choice.finish_reason->text);
  }
  if (choice.finish_reason->is_length()) {
    // The limit cut the answer: a call whose arguments it cut never runs.
    std::erase_if(pending_,
                  [](const auto& entry) { return !entry.second.call.arguments.is_object(); });
  }
  if (choice.finish_reason->is_tool_calls()) {
    if (completed_.empty() && pending_.empty()) {
      return cut_answer("finish reason " + choice.finish_reason->text +
                        " came without a tool call that could be read");
    }
    for (auto& call : completed_) out.push_back(std::move(call));
    completed_.clear();
    for (auto& [index, pending] : pending_) {
      out.push_back(RawChoice{
          RawChoice::ToolCall{finalize_completed_streaming_tool_call(std::move(pending.call))}});
    }
    pending_.clear();
  }
  return std::nullopt;
}

quorl::completion::CompletionError ChunkDecoder::unreadable(const json::Error& error) {
  return lost(quorl::completion::CompletionError::lost_chunk(error));
}

std::optional<quorl::completion::CompletionError> ChunkDecoder::on_undecodable(
    std::string_view message) {
  if (answered_) {
    telemetry::event(telemetry::Level::Debug, kStreamingTarget, "Lost line after the finish reason",
                     {{"error", std::string(message)}});
    return std::nullopt;
  }
  return lost(quorl::completion::CompletionError::lost_part(std::string(message)));
}

quorl::completion::CompletionError ChunkDecoder::lost(quorl::completion::CompletionError error) {
  // None of the answer's calls may run.
  completed_.clear();
  pending_.clear();
  return error;
}

void ChunkDecoder::assemble(std::uint64_t index, const StreamingToolCall& fragment,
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
  auto it = pending_.find(index);
  if (it == pending_.end()) {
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
  if (fragment.function.arguments && !fragment.function.arguments->empty()) {
    const std::string& piece = *fragment.function.arguments;
    // Appended in place and parsed only when the text can be one whole object, so a call's
    // arguments cost their length once however finely they are cut.
    if (call.arguments.is_object()) {
      // Whitespace after a whole object leaves it whole; anything else makes the text unreadable,
      // and the text then continues from the object as it was read.
      if (!std::ranges::all_of(piece, json_whitespace)) {
        std::string text = json::dump(call.arguments);
        text += piece;
        call.arguments = std::move(text);
        scan.spoil();
      }
    } else {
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
}

void ChunkDecoder::on_end(std::vector<RawChoice>& out) {
  for (auto& call : completed_) out.push_back(std::move(call));
  completed_.clear();
  for (auto& [index, pending] : pending_)
    out.push_back(RawChoice{RawChoice::ToolCall{std::move(pending.call)}});
  pending_.clear();
  out.push_back(RawChoice{RawChoice::FinalResponse{
      std::make_shared<const StreamingCompletionResponse>(usage_.value_or(Usage{}))}});
}

}  // namespace quorl::providers::openai::completion::streaming
