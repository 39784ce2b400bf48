// The chat-completions stream in memory: event source, event parser, chunk decoder and the
// aggregate, over a response body served in pieces. The items passed on and the assembled answer
// must not depend on how the body is cut; nothing may crash on deep nesting or odd chunks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_client/http_client_ext.hpp"
#include "json/dump.hpp"
#include "oracle.hpp"
#include "providers/openai/completion/model.hpp"

namespace {

namespace http = quorl::http_client;
namespace qs = quorl::streaming;

class PieceStream final : public http::ByteStream {
 public:
  explicit PieceStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::optional<tl::expected<std::string, http::Error>> next(std::stop_token) override {
    if (next_ == pieces_.size()) return std::nullopt;
    return pieces_[next_++];
  }
  // Never waits: every piece is at hand.
  std::optional<tl::expected<std::string, http::Error>> next_within(
      std::stop_token stop, std::chrono::nanoseconds) override {
    return next(stop);
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// Answers the one request with an event stream whose body comes in the given pieces.
class PieceClient final : public http::HttpClientExt {
 public:
  explicit PieceClient(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  tl::expected<http::StreamingResponse, http::Error> send_streaming(
      http::Request, std::stop_token) const override {
    http::StreamingResponse response;
    response.status = 200;
    response.version = "HTTP/1.1";
    response.headers.append("content-type", "text/event-stream");
    response.body = std::make_unique<PieceStream>(pieces_);
    return response;
  }

 private:
  std::vector<std::string> pieces_;
};

struct Outcome {
  std::vector<std::string> items;
  std::vector<quorl::completion::AssistantContent> choice;
};

std::string usage_text(const qs::FinalResponse& response) {
  auto usage = response->token_usage();
  if (!usage) return "none";
  return std::to_string(usage->input_tokens) + "/" + std::to_string(usage->output_tokens) + "/" +
         std::to_string(usage->total_tokens) + "/" + std::to_string(usage->cached_input_tokens);
}

Outcome run(const std::vector<std::string_view>& cut) {
  std::vector<std::string> pieces;
  for (auto piece : cut) {
    if (!piece.empty()) pieces.emplace_back(piece);  // a body never yields an empty piece
  }
  http::Request request;
  request.method = "POST";
  request.url = "http://completions.invalid/v1/chat/completions";
  auto response = quorl::providers::openai::completion::send_compatible_streaming_request(
      std::make_shared<PieceClient>(std::move(pieces)), std::move(request));

  // Internal call ids are random: they are shown as #1, #2 in order of first use.
  std::map<std::string, std::string> labels;
  auto label = [&](const std::string& internal) {
    return labels.emplace(internal, "#" + std::to_string(labels.size() + 1)).first->second;
  };
  Outcome out;
  while (auto item = response.next()) {
    if (!*item) {
      out.items.push_back("error " + item->error().to_string());
      continue;
    }
    const auto& v = (*item)->value;
    if (auto* t = std::get_if<qs::StreamedAssistantContent::Text>(&v)) {
      out.items.push_back("text " + t->text);
    } else if (auto* r = std::get_if<qs::StreamedAssistantContent::ReasoningDelta>(&v)) {
      out.items.push_back("reasoning " + r->id.value_or("-") + " " + r->reasoning);
    } else if (auto* d = std::get_if<qs::StreamedAssistantContent::ToolCallDelta>(&v)) {
      const std::string who = d->id + " " + label(d->internal_call_id);
      if (auto* n = std::get_if<qs::ToolCallDeltaPart::Name>(&d->content.value)) {
        out.items.push_back("name " + who + " " + n->name);
      } else {
        out.items.push_back(
            "args " + who + " " +
            std::get<qs::ToolCallDeltaPart::ArgumentsChunk>(d->content.value).chunk);
      }
    } else if (auto* c = std::get_if<qs::StreamedAssistantContent::ToolCall>(&v)) {
      out.items.push_back("call " + c->tool_call.id + " " + label(c->internal_call_id) + " " +
                          c->tool_call.function.name + " " +
                          quorl::json::dump(c->tool_call.function.arguments));
    } else if (std::get_if<qs::StreamedAssistantContent::Reasoning>(&v)) {
      out.items.push_back("reasoning block");
    } else if (auto* f = std::get_if<qs::StreamedAssistantContent::Final>(&v)) {
      out.items.push_back("final " + usage_text(f->response));
    }
  }
  out.choice.push_back(response.choice().first());
  for (const auto& part : response.choice().rest()) out.choice.push_back(part);
  return out;
}

std::string describe(const Outcome& o) {
  std::string s;
  for (const auto& item : o.items) s += item + "\n";
  s += std::to_string(o.choice.size()) + " parts\n";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = korvane::fuzz::CutInput::from(data, size);
  const Outcome whole = run({input.stream});
  const Outcome cut = run(input.pieces());
  FUZZ_CHECK(cut.items == whole.items, describe(whole) + "--- cut:\n" + describe(cut));
  FUZZ_CHECK(cut.choice == whole.choice, describe(whole) + "--- cut:\n" + describe(cut));
  // The stream always ends with its final response.
  FUZZ_CHECK(!whole.items.empty() && whole.items.back().starts_with("final "), describe(whole));
  return 0;
}
