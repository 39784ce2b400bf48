// chat-probe: sends one prompt through the chat-completions client and prints the stream.
//
//   chat-probe --base-url URL --model NAME [--api-key KEY] [--preamble TEXT]
//              [--max-tokens N] [--tools JSON] [--strict] PROMPT
//
// --tools takes a JSON array of {"name", "description", "parameters"} tool definitions.
// Standard output gets one JSON line per stream item, in order:
//   {"type":"text","text":...}            {"type":"reasoning_delta","reasoning":...}
//   {"type":"tool_call_delta","id":...,"internal_call_id":...,"name"|"arguments_chunk":...}
//   {"type":"tool_call","id":...,"name":...,"arguments":...,"internal_call_id":...}
//   {"type":"final","usage":{input_tokens, output_tokens, total_tokens, cached_input_tokens}}
//   {"type":"error","error":...}
// then one last line {"type":"choice","choice":[...neutral assistant content...]}.
// A failure before the stream starts is one line on standard error and exit status 1; usage
// errors exit with 2.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "completion/request.hpp"
#include "json/dump.hpp"
#include "providers/openai/client.hpp"
#include "providers/openai/completion/model.hpp"

namespace n = quorl::completion;
namespace qs = quorl::streaming;
using quorl::json::Value;

namespace {

int usage() {
  // Goes to standard error so that standard output carries nothing but JSON lines. The returned 2
  // lets main end with "return usage();".
  std::fputs(
      "usage: chat-probe --base-url URL --model NAME [--api-key KEY] [--preamble TEXT] "
      "[--max-tokens N] [--tools JSON] [--strict] PROMPT\n",
      stderr);
  return 2;
}

// Tries the variant's alternatives in turn and builds an object whose "type" names the one found.
// The pointers from get_if point into item, which must outlive the call.
Value item_json(const qs::StreamedAssistantContent& item) {
  Value out = Value::object();
  if (auto* t = std::get_if<qs::StreamedAssistantContent::Text>(&item.value)) {
    out["type"] = "text";
    out["text"] = t->text;
  } else if (auto* r = std::get_if<qs::StreamedAssistantContent::ReasoningDelta>(&item.value)) {
    out["type"] = "reasoning_delta";
    out["reasoning"] = r->reasoning;
  } else if (auto* d = std::get_if<qs::StreamedAssistantContent::ToolCallDelta>(&item.value)) {
    out["type"] = "tool_call_delta";
    out["id"] = d->id;
    out["internal_call_id"] = d->internal_call_id;
    // A delta carries either the tool's name or a piece of its arguments, so a line has "name" or
    // "arguments_chunk" but not both.
    if (auto* name = std::get_if<qs::ToolCallDeltaPart::Name>(&d->content.value)) {
      out["name"] = name->name;
    } else {
      out["arguments_chunk"] =
          std::get<qs::ToolCallDeltaPart::ArgumentsChunk>(d->content.value).chunk;
    }
  } else if (auto* c = std::get_if<qs::StreamedAssistantContent::ToolCall>(&item.value)) {
    out["type"] = "tool_call";
    out["id"] = c->tool_call.id;
    out["name"] = c->tool_call.function.name;
    out["arguments"] = c->tool_call.function.arguments;
    out["internal_call_id"] = c->internal_call_id;
  } else if (auto* f = std::get_if<qs::StreamedAssistantContent::Final>(&item.value)) {
    out["type"] = "final";
    // A final response without usage is printed with the counts of a default TokenUsage, so the
    // line keeps the same keys.
    auto u = f->response->token_usage().value_or(n::TokenUsage{});
    out["usage"] = Value{{"input_tokens", u.input_tokens},
                         {"output_tokens", u.output_tokens},
                         {"total_tokens", u.total_tokens},
                         {"cached_input_tokens", u.cached_input_tokens}};
  } else {
    // Whatever matched no branch above is printed with its type alone, without content.
    out["type"] = "reasoning";
  }
  return out;
}

}  // namespace

// Runs in four stages: read the arguments, parse the tool definitions, build client and request,
// then print the stream. The first two stages end with status 2 on bad input, before the client is
// built.
int main(int argc, char** argv) {
  std::string base_url, model, api_key, prompt, tools_text;
  std::optional<std::string> preamble;
  std::optional<std::uint64_t> max_tokens;
  bool strict = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument by advancing i, or returns nullptr and leaves i alone when none
    // is left.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    // The && calls value() only once the option name has matched, so i moves for that option
    // alone. If the value is missing, v is null and the chain falls through to usage(): "--model"
    // as the last argument matches no later branch because it starts with "--". A value may itself
    // start with "--", since it is taken unchecked.
    if (arg == "--base-url" && (v = value())) {
      base_url = v;
    } else if (arg == "--model" && (v = value())) {
      model = v;
    } else if (arg == "--api-key" && (v = value())) {
      api_key = v;
    } else if (arg == "--preamble" && (v = value())) {
      preamble = v;
    } else if (arg == "--max-tokens" && (v = value())) {
      max_tokens = std::stoull(v);
    } else if (arg == "--tools" && (v = value())) {
      tools_text = v;
    } else if (arg == "--strict") {
      strict = true;
    } else if (prompt.empty() && !arg.starts_with("--")) {
      prompt = arg;
    } else {
      return usage();
    }
  }
  // The API key may stay empty; these three may not.
  if (base_url.empty() || model.empty() || prompt.empty()) return usage();

  std::vector<n::ToolDefinition> tools;
  if (!tools_text.empty()) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an array,
    // so the check below covers both bad syntax and a wrong type.
    Value parsed = Value::parse(tools_text, nullptr, false);
    if (!parsed.is_array()) {
      std::fputs("chat-probe: --tools must be a JSON array\n", stderr);
      return 2;
    }
    for (const auto& t : parsed) {
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) {
        std::fputs("chat-probe: each tool needs a text \"name\"\n", stderr);
        return 2;
      }
      // Only the name is required: a missing description becomes empty text and missing parameters
      // an empty object.
      tools.push_back({t["name"].get<std::string>(), t.value("description", std::string()),
                       t.value("parameters", Value::object())});
    }
  }

  auto client =
      quorl::providers::openai::CompletionsClientBuilder(quorl::http_client::BearerAuth(api_key))
          .base_url(base_url)
          .build();
  if (!client) {
    std::fprintf(stderr, "chat-probe: %s\n", client.error().to_string().c_str());
    return 1;
  }
  quorl::providers::openai::completion::GenericCompletionModel chat(*client, model, strict);

  std::vector<n::Message> history;
  // The system message has to go in before the prompt, because the order in history is the order
  // in the request.
  if (preamble) history.push_back(n::Message::system(*preamble));
  history.push_back(n::Message::user(prompt));
  // The fields are filled by position, so a change to the order of CompletionRequest's members
  // must be repeated here. The prompt was just pushed, so history is not empty when many() takes
  // it and its result is dereferenced.
  n::CompletionRequest request{
      std::nullopt, std::nullopt,     *n::OneOrMany<n::Message>::many(std::move(history)),
      {},           std::move(tools), std::nullopt,
      max_tokens,   std::nullopt,     std::nullopt,
      std::nullopt};
  auto response = chat.stream(std::move(request));
  if (!response) {
    std::fprintf(stderr, "chat-probe: %s\n", response.error().to_string().c_str());
    return 1;
  }
  // next() has two layers: an empty outer value ends the loop, while an item holding an error is
  // printed as an "error" line and the loop asks for more.
  while (auto item = response->next()) {
    Value line =
        *item ? item_json(**item) : Value{{"type", "error"}, {"error", item->error().to_string()}};
    // Flushing each line lets a reader on a pipe see the items as they arrive instead of in one
    // block at the end.
    std::cout << quorl::json::dump(line) << "\n" << std::flush;
  }
  // Read after the loop has drained the stream, so that the choice can reflect all of its items.
  auto choice = n::to_json(response->choice());
  Value last = Value::object();
  last["type"] = "choice";
  // A choice that cannot be converted is printed as null, so the closing line still appears.
  last["choice"] = choice ? *choice : Value();
  std::cout << quorl::json::dump(last) << "\n";
  // Errors met during the stream do not change the status; a caller has to look for "error" lines.
  return 0;
}
