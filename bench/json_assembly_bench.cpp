// Tool-call arguments assembled from a chat stream's pieces, and objects with many keys parsed
// and read as a stream chunk. Both should grow with the text, not with its square. Compact
// writing of a conversation-shaped value, beside nlohmann's serializer in the same run.
//
//   bench_json_assembly_bench --benchmark_filter=Assembly
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/dump.hpp"
#include "json/parse.hpp"
#include "providers/openai/completion/streaming/chunk.hpp"
#include "providers/openai/completion/streaming/decoder.hpp"

namespace {

namespace streaming = quorl::providers::openai::completion::streaming;
using quorl::json::Value;

// The data texts of a stream carrying one call whose arguments (an object with a long content
// string and a nested part) are `bytes` long, cut into `piece`-byte pieces.
std::vector<std::string> argument_chunks(std::size_t bytes, std::size_t piece) {
  std::string text = R"({"path": "src/a.txt", "options": {"mode": "w"}, "content": ")";
  while (text.size() + 2 < bytes) text += "line {x} \\\"q\\\" ";
  text.resize(bytes - 2);
  if (text.back() == '\\') text.back() = 'x';
  text += "\"}";
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    Value fragment = {{"index", 0}, {"function", {{"arguments", text.substr(at, piece)}}}};
    if (at == 0) {
      fragment["id"] = "call_1";
      fragment["function"]["name"] = "write_file";
    }
    out.push_back(
        quorl::json::dump(Value{{"choices", {{{"delta", {{"tool_calls", {fragment}}}}}}}}));
  }
  out.push_back(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
  return out;
}

void ArgumentAssembly(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto chunks = argument_chunks(bytes, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    streaming::ChunkDecoder decoder;
    std::vector<streaming::RawChoice> out;
    // Items are handed on as they come, as the stream does.
    for (const auto& data : chunks) {
      out.clear();
      decoder.on_data(data, out);
    }
    const auto& last = std::get<streaming::RawChoice::ToolCall>(out.back().value);
    if (!last.call.arguments.is_object()) state.SkipWithError("arguments did not read");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(ArgumentAssembly)
    ->Args({64 << 10, 4})
    ->Args({256 << 10, 16})
    ->Args({1 << 20, 4})
    ->Unit(benchmark::kMillisecond);

// The floor of the above: the same chunks only read, nothing assembled.
void ArgumentChunksReadOnly(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto chunks = argument_chunks(bytes, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    for (const auto& data : chunks) {
      auto chunk = streaming::read_chunk(data);
      if (!chunk) state.SkipWithError("did not read");
      benchmark::DoNotOptimize(chunk);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(ArgumentChunksReadOnly)
    ->Args({64 << 10, 4})
    ->Args({256 << 10, 16})
    ->Args({1 << 20, 4})
    ->Unit(benchmark::kMillisecond);

// A chunk object carrying `keys` extra keys beside its choices.
std::string many_key_chunk(std::size_t keys) {
  std::string text = R"({"id":"x","choices":[{"delta":{"content":"hi"}}])";
  for (std::size_t k = 0; k < keys; ++k) text += ",\"key_" + std::to_string(k) + "\":1";
  return text + "}";
}

void ManyKeyParse(benchmark::State& state) {
  const auto text = many_key_chunk(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = quorl::json::parse(text);
    if (!value) state.SkipWithError("did not parse");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ManyKeyParse)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

void ManyKeyChunkRead(benchmark::State& state) {
  const auto text = many_key_chunk(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto chunk = streaming::read_chunk(text);
    if (!chunk) state.SkipWithError("did not read");
    benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ManyKeyChunkRead)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

// `messages` messages of about `bytes` bytes of code-like text each (quotes, new lines, tabs,
// a little non-ASCII), with the small members a wire message has around its text.
Value conversation(std::size_t messages, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "\tif (x == \"caf\xC3\xA9\") { return a[i] + 1; }  // note\n";
  Value out = Value::array();
  for (std::size_t i = 0; i < messages; ++i) {
    out.push_back(Value{{"role", i % 2 ? "tool" : "assistant"},
                        {"tool_call_id", "call_" + std::to_string(i)},
                        {"content", text},
                        {"index", i}});
  }
  return out;
}

void Dump(benchmark::State& state) {
  const auto value = conversation(static_cast<std::size_t>(state.range(0)),
                                  static_cast<std::size_t>(state.range(1)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = quorl::json::dump(value);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(Dump)->Args({50, 400})->Args({50, 40000})->Unit(benchmark::kMicrosecond);

void DumpSerializer(benchmark::State& state) {
  const auto value = conversation(static_cast<std::size_t>(state.range(0)),
                                  static_cast<std::size_t>(state.range(1)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = value.dump(-1, ' ', false, Value::error_handler_t::replace);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(DumpSerializer)->Args({50, 400})->Args({50, 40000})->Unit(benchmark::kMicrosecond);

}  // namespace
