#include "providers/openai/completion/model.hpp"

#include <deque>
#include <nlohmann/json.hpp>

#include "http_client/sse/generic_event_source.hpp"
#include "json/dump.hpp"
#include "json/json_utils.hpp"
#include "providers/openai/completion/request.hpp"

namespace quorl::providers::openai::completion {
namespace {

using quorl::streaming::RawItem;
using streaming::ChunkDecoder;
using streaming::RawChoice;

// Pulls events from the source and hands their data to the decoder; at most one error item,
// then the end items. Pull-based: nothing is read until the consumer asks.
class DecodingStream final : public quorl::streaming::RawStream {
 public:
  explicit DecodingStream(http_client::sse::GenericEventSource source)
      : source_(std::move(source)) {}

  std::optional<RawItem> next(std::stop_token stop) override {
    for (;;) {
      if (!ready_.empty()) {
        RawItem item = std::move(ready_.front());
        ready_.pop_front();
        return item;
      }
      if (finished_) return std::nullopt;
      auto event = source_.next(stop);
      if (!event) {
        finish();
        continue;
      }
      if (!*event) {
        ready_.push_back(tl::unexpected(
            quorl::completion::CompletionError::provider(event->error().to_string())));
        finish();
        continue;
      }
      if (const auto* message = std::get_if<http_client::sse::MessageEvent>(&**event)) {
        std::vector<RawChoice> out;
        decoder_.on_data(message->data, out);
        for (auto& item : out) ready_.push_back(std::move(item));
      }
    }
  }

 private:
  void finish() {
    source_.close();
    std::vector<RawChoice> out;
    decoder_.on_end(out);
    for (auto& item : out) ready_.push_back(std::move(item));
    finished_ = true;
  }

  http_client::sse::GenericEventSource source_;
  ChunkDecoder decoder_;
  std::deque<RawItem> ready_;
  bool finished_ = false;
};

}  // namespace

ChatStreamingResponse send_compatible_streaming_request(
    std::shared_ptr<const http_client::HttpClientExt> client, http_client::Request request,
    std::shared_ptr<const http_client::Timer> timer) {
  return ChatStreamingResponse::stream(
      std::make_unique<DecodingStream>(http_client::sse::GenericEventSource(
          std::move(client), std::move(request), std::move(timer))));
}

tl::expected<ChatStreamingResponse, quorl::completion::CompletionError>
GenericCompletionModel::stream(quorl::completion::CompletionRequest request) const {
  auto converted = CompletionRequest::try_from(
      OpenAIRequestParams{model_, std::move(request), strict_tool_schemas_, tool_content_array_});
  if (!converted) return tl::unexpected(std::move(converted.error()));
  auto body = to_json(*converted);
  if (!body) return tl::unexpected(quorl::completion::CompletionError(body.error()));
  json::Value stream_options = json::Value::object();
  stream_options["stream"] = true;
  stream_options["stream_options"] = json::Value{{"include_usage", true}};
  json::merge_inplace(*body, std::move(stream_options));

  auto builder = client_.post("/chat/completions");
  auto prepared = std::move(*builder).body(json::dump(*body));
  if (!prepared) {
    return tl::unexpected(quorl::completion::CompletionError(std::move(prepared.error())));
  }
  return send_compatible_streaming_request(std::make_shared<CompletionsClient>(client_),
                                           std::move(*prepared));
}

}  // namespace quorl::providers::openai::completion
