// Streamed text answers decoded from the wire to the assembled answer: the event-stream parser,
// the provider's event reader and the aggregate, fed from memory as the transport would feed
// them (16 KiB pieces). Bytes are the wire bytes; `text_MB` is the answer's text. `peak_rss_MB`
// is how far the process's peak resident size rose over its size before the stream, and
// `rss_per_text` that rise over the text's length.
//
//   bench_event_stream_bench --benchmark_filter=ChatCompletions
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "http_client/http_client_ext.hpp"
#include "http_client/request.hpp"
#include "peak_memory.hpp"
#include "providers/anthropic/streaming/stream.hpp"
#include "providers/gemini/streaming/decoder.hpp"
#include "providers/openai/completion/model.hpp"
#include "providers/openai/responses_api/streaming/assembly.hpp"
#include "streaming/streaming_completion_response.hpp"
#include "telemetry/trace.hpp"

namespace {

namespace http = quorl::http_client;
using quorl::streaming::StreamingCompletionResponse;

// The body: `head`, then `event` `count` times, then `tail`, handed out in pieces of about
// 16 KiB without ever holding the whole body.
class RepeatingBody final : public http::ByteStream {
 public:
  RepeatingBody(std::string head, const std::string& event, std::size_t count, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), left_(count) {
    // An event of 200 bytes gives blocks of 81 copies, 16,200 bytes; one larger than 16 KiB still
    // goes out whole, one at a time. The event must not be empty, since its size is the divisor.
    per_block_ = std::max<std::size_t>(1, (16 << 10) / event.size());
    for (std::size_t i = 0; i < per_block_; ++i) block_ += event;
    event_ = event;
  }

  // Each call gives the first part still left, in wire order: head, full blocks, the remaining
  // events, tail, and then nullopt for the end of the body.
  std::optional<tl::expected<std::string, http::Error>> next(std::stop_token) override {
    // Moving the head out is also what marks it as sent: the next call finds the member empty and
    // goes on to the events. The tail works the same way.
    if (!head_.empty()) return std::move(head_);
    // With 100 events in blocks of 81, one call returns a block and the next returns the other 19.
    // The block is copied out, as later calls need it again.
    if (left_ >= per_block_) {
      left_ -= per_block_;
      return block_;
    }
    if (left_ > 0) {
      std::string rest;
      // Counting the member itself down leaves it at 0, which sends the next call on to the tail.
      for (; left_ > 0; --left_) rest += event_;
      return rest;
    }
    if (!tail_.empty()) return std::move(tail_);
    return std::nullopt;
  }
  // Never waits: every piece is at hand.
  std::optional<tl::expected<std::string, http::Error>> next_within(
      std::stop_token stop, std::chrono::nanoseconds) override {
    return next(stop);
  }

 private:
  std::string head_, tail_, event_, block_;
  // Events not yet handed out. It goes down by a whole block at a time until less than a block is
  // left.
  std::size_t left_;
  std::size_t per_block_ = 1;
};

// Stands in for the transport: the request is ignored, so the addresses given by the benchmarks
// are never contacted, and each send answers with a fresh body that starts from the head.
class MemoryClient final : public http::HttpClientExt {
 public:
  MemoryClient(std::string head, std::string event, std::size_t count, std::string tail)
      : head_(std::move(head)), event_(std::move(event)), tail_(std::move(tail)), count_(count) {}

  tl::expected<http::StreamingResponse, http::Error> send_streaming(
      http::Request, std::stop_token) const override {
    http::StreamingResponse response;
    response.status = 200;
    response.version = "HTTP/1.1";
    response.headers.append("content-type", "text/event-stream");
    // The body gets copies of the strings, which leaves the client unchanged and able to answer
    // again.
    response.body = std::make_unique<RepeatingBody>(head_, event_, count_, tail_);
    return response;
  }

 private:
  std::string head_, event_, tail_;
  std::size_t count_;
};

// A text piece of `size` bytes with what a real answer carries: escapes and multi-byte letters.
// `escaped` is its JSON string body, `plain` the text it stands for.
struct Piece {
  std::string escaped;
  std::size_t plain = 0;
};

// Repeats the six words until the decoded text is exactly `size` bytes long, filling up with 'x'
// when the next word would go past it. At 256, eight rounds of 31 bytes and "lorem " make 254, so
// two 'x' follow. The size must be at least 1, because the caller divides by the resulting length.
Piece text_piece(std::size_t size) {
  static const std::string kWords[] = {"lorem ",       "ipsum ",  "\\\"q\\\" ",
                                       "caf\xC3\xA9 ", "line\\n", "tab\\t"};
  // Decoded lengths in bytes, in the order of the words above: an escape such as \n counts as one,
  // the accented letter as two. The two tables must change together, or the length check in
  // run_stream fails.
  static const std::size_t kPlain[] = {6, 6, 4, 6, 5, 4};
  Piece piece;
  for (std::size_t i = 0; piece.plain < size; i = (i + 1) % 6) {
    // Words are never cut, since a cut could split an escape or a multi-byte letter and make the
    // piece invalid.
    if (piece.plain + kPlain[i] > size) {
      piece.escaped.append(size - piece.plain, 'x');
      piece.plain = size;
      break;
    }
    piece.escaped += kWords[i];
    piece.plain += kPlain[i];
  }
  return piece;
}

std::size_t kib(std::size_t kilobytes) { return kilobytes << 10; }

struct Format {
  std::string head;
  std::string event;  // with the piece in place of @
  std::string tail;
  // A plain function pointer, so the lambdas that fill it must capture nothing. It sends the
  // request through the given client and returns the stream for run_stream to read to its end.
  StreamingCompletionResponse (*open)(std::shared_ptr<const http::HttpClientExt>);
};

// Replaces the first '@' only, so the event must hold its placeholder before any other '@'. The
// piece goes in as it is and must already be escaped for a JSON string.
std::string with_piece(const std::string& event, const std::string& escaped) {
  const auto at = event.find('@');
  return event.substr(0, at) + escaped + event.substr(at + 1);
}

// Streams the same amount of text whatever the piece size, so that the sizes differ only in how
// many events carry it.
void run_stream(benchmark::State& state, const Format& format) {
  const std::size_t text_bytes = std::size_t{100} << 20;
  const Piece piece = text_piece(static_cast<std::size_t>(state.range(0)));
  // 100 MiB is 6,553,600 pieces of 16 bytes or 25,600 of 4 KiB. The registered sizes divide it
  // evenly; another size would give slightly less text, which is why the figures below use
  // piece.plain * count.
  const std::size_t count = text_bytes / piece.plain;
  const std::string event = with_piece(format.event, piece.escaped);
  const std::size_t wire = format.head.size() + event.size() * count + format.tail.size();
  double peak_mb = 0;
  for (auto _ : state) {
    // The peak is a high-water mark for the whole process, so it is reset before each stream;
    // otherwise an earlier, larger benchmark would hide this one's rise.
    bench::reset_peak_rss();
    const long before = bench::status_kib("VmRSS");
    {
      // The inner scope ends the response, and with it the assembled answer, before the next
      // iteration takes its starting size.
      auto response =
          format.open(std::make_shared<MemoryClient>(format.head, event, count, format.tail));
      std::size_t items = 0;
      // The outer value is empty at the end of the stream, while an item that holds an error means
      // the stream failed. The items themselves are dropped; the text is taken from the aggregate
      // afterwards.
      while (auto item = response.next()) {
        if (!*item) {
          state.SkipWithError("stream failed");
          break;
        }
        ++items;
      }
      const auto& text = std::get<quorl::completion::Text>(response.choice().first().value).text;
      // Compares decoded bytes, so a lost piece shows up here, and so does an escape that was not
      // decoded.
      if (text.size() != piece.plain * count) state.SkipWithError("the answer lost text");
      benchmark::DoNotOptimize(items);
      // Read after the answer is complete, so the peak covers decoding and assembly as well as any
      // last copy. The status values are in KiB, hence the division by 1024.
      peak_mb = static_cast<double>(bench::status_kib("VmHWM") - before) / 1024.0;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire));
  state.counters["text_MB"] = static_cast<double>(piece.plain * count) / (1 << 20);
  state.counters["peak_rss_MB"] = peak_mb;
  // A rise of 150 MiB for 100 MiB of text gives 1.5; a figure near 1 means little was held beyond
  // one copy of the answer.
  state.counters["rss_per_text"] = peak_mb / (static_cast<double>(piece.plain * count) / (1 << 20));
}

void ChatCompletionsText(benchmark::State& state) {
  // This format needs no opening event, so the head is empty and the body begins with the first
  // delta. The tail carries the finish reason and the usage, then the [DONE] marker that closes
  // the stream.
  static const Format format{
      "",
      "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,"
      "\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"@\"},"
      "\"finish_reason\":null}]}\n\n",
      "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{},"
      "\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,"
      "\"total_tokens\":3}}\n\ndata: [DONE]\n\n",
      [](std::shared_ptr<const http::HttpClientExt> client) {
        return quorl::providers::openai::completion::send_compatible_streaming_request(
            std::move(client),
            http::Request{"POST", "http://127.0.0.1/v1/chat/completions", {}, {}});
      }};
  run_stream(state, format);
}

void AnthropicText(benchmark::State& state) {
  // The deltas refer to content block 0, so the head has to start the message and open that block
  // first. The tail closes the block before it ends the message.
  static const Format format{
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"m\","
      "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":1,"
      "\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"@\"}}\n\n",
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":2}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
      [](std::shared_ptr<const http::HttpClientExt> client) {
        return quorl::providers::anthropic::streaming::send_messages_request(
            std::move(client), http::Request{"POST", "http://127.0.0.1/v1/messages", {}, {}},
            quorl::telemetry::Span());
      }};
  run_stream(state, format);
}

void ResponsesText(benchmark::State& state) {
  // The final response lists an empty output, so the text that run_stream checks can come only
  // from the deltas. The delta is repeated unchanged, so its sequence number stays at 4
  // throughout.
  static const Format format{
      "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,"
      "\"response\":{\"id\":\"resp_1\",\"object\":\"response\",\"created_at\":1,"
      "\"status\":\"in_progress\",\"error\":null,\"incomplete_details\":null,"
      "\"model\":\"m\",\"output\":[]}}\n\n",
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
      "\"sequence_number\":4,\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,"
      "\"delta\":\"@\",\"logprobs\":[]}\n\n",
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":9,"
      "\"response\":{\"id\":\"resp_1\",\"object\":\"response\",\"created_at\":1,"
      "\"status\":\"completed\",\"error\":null,\"incomplete_details\":null,"
      "\"model\":\"m\",\"output\":[],\"usage\":{\"input_tokens\":1,"
      "\"input_tokens_details\":{\"cached_tokens\":0},\"output_tokens\":2,"
      "\"output_tokens_details\":{\"reasoning_tokens\":0},\"total_tokens\":3}}}\n\n",
      [](std::shared_ptr<const http::HttpClientExt> client) {
        namespace responses = quorl::providers::openai::responses_api::streaming;
        // The event source, the provider's reader and the aggregate are put together by hand here,
        // where the two benchmarks above call a single function for it.
        return StreamingCompletionResponse::stream(responses::stream_from_event_source(
            http::sse::GenericEventSource(
                std::move(client), http::Request{"POST", "http://127.0.0.1/v1/responses", {}, {}}),
            "OpenAI", quorl::telemetry::Span()));
      }};
  run_stream(state, format);
}

void GeminiText(benchmark::State& state) {
  // Lines end in \r\n here, unlike in the other formats, so this case also takes the parser
  // through that line ending. The last chunk brings the finish reason with an empty text, which
  // adds nothing to the expected length.
  static const Format format{
      "",
      "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"@\"}],"
      "\"role\": \"model\"},\"index\": 0}],\"usageMetadata\": {\"promptTokenCount\": 5,"
      "\"totalTokenCount\": 5},\"modelVersion\": \"gemini-2.5-flash\","
      "\"responseId\": \"r1\"}\r\n\r\n",
      "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"\"}],"
      "\"role\": \"model\"},\"finishReason\": \"STOP\",\"index\": 0}],"
      "\"usageMetadata\": {\"promptTokenCount\": 5,\"candidatesTokenCount\": 9,"
      "\"totalTokenCount\": 14},\"modelVersion\": \"gemini-2.5-flash\"}\r\n\r\n",
      [](std::shared_ptr<const http::HttpClientExt> client) {
        namespace gemini = quorl::providers::gemini::streaming;
        return StreamingCompletionResponse::stream(std::make_unique<gemini::GenerateContentStream>(
            http::sse::GenericEventSource(
                std::move(client),
                http::Request{
                    "POST", "http://127.0.0.1/v1beta/models/m:streamGenerateContent", {}, {}}),
            quorl::telemetry::Span()));
      }};
  run_stream(state, format);
}

// Pieces of 16 bytes (a few words, as models stream), 256 bytes and 4 KiB.
BENCHMARK(ChatCompletionsText)
    ->Arg(16)
    ->Arg(256)
    ->Arg(kib(4))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// A single iteration is enough, as one stream already carries 100 MiB of text.
BENCHMARK(AnthropicText)
    ->Arg(16)
    ->Arg(256)
    ->Arg(kib(4))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// The same three sizes for every format keep them comparable: at 16 bytes most of the wire is the
// JSON around the text, at 4 KiB most of it is the text itself.
BENCHMARK(ResponsesText)
    ->Arg(16)
    ->Arg(256)
    ->Arg(kib(4))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GeminiText)->Arg(16)->Arg(256)->Arg(kib(4))->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
