// Reading a streamed generate-content answer: about 1 MB of chunk texts (text, signed thoughts,
// function calls, safety ratings, usage and unknown keys), each read as a chunk record the way
// the stream decoder reads it. The parse-only case is the floor: the JSON text parsed into the
// document the readers borrow from, nothing read out of it.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "providers/gemini/streaming/chunk.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> chunk_set(std::size_t bytes) {
  std::vector<std::string> out;
  std::size_t total = 0;
  const std::string prose(180, 'x');
  // The total is tested before a chunk is added, so the set ends with the first whole chunk that
  // reaches or passes `bytes`.
  for (int i = 0; total < bytes; ++i) {
    Json parts = Json::array();
    // The kinds take turns: chunks 0, 3, 6 are signed thoughts, 1, 4, 7 plain answer text and 2,
    // 5, 8 function calls, so each makes up about a third of the set by number.
    switch (i % 3) {
      case 0:
        parts.push_back({{"text", "Thinking " + std::to_string(i) + prose},
                         {"thought", true},
                         {"thoughtSignature", std::string(120, 'S')}});
        break;
      case 1:
        parts.push_back({{"text", "Answer " + std::to_string(i) + " " + prose}});
        break;
      default:
        // The prose goes in twice, as the old and the new string, so a call chunk carries more
        // string data than the other kinds.
        parts.push_back({{"functionCall",
                          {{"name", "patch_file"},
                           {"args",
                            {{"path", "src/module_" + std::to_string(i) + ".py"},
                             {"old_string", prose},
                             {"new_string", prose + "y"}}}}},
                         {"thoughtSignature", "sig-" + std::to_string(i)}});
    }
    Json candidate = {
        {"content", {{"parts", parts}, {"role", "model"}}},
        {"safetyRatings",
         Json::array({{{"category", "HARM_CATEGORY_HARASSMENT"}, {"probability", "NEGLIGIBLE"}},
                      {{"category", "HARM_CATEGORY_HATE_SPEECH"}, {"probability", "NEGLIGIBLE"}}})},
        {"index", 0}};
    // The library turns a bare brace list into an object or an array depending on its content;
    // Json::array settles it for the lists of one element. The counts move with i: chunk 5 reports
    // 5 candidate tokens and 1205 in total.
    Json chunk = {
        {"candidates", Json::array({candidate})},
        {"usageMetadata",
         {{"promptTokenCount", 1200},
          {"candidatesTokenCount", i},
          {"totalTokenCount", 1200 + i},
          {"promptTokensDetails", Json::array({{{"modality", "TEXT"}, {"tokenCount", 1200}}})}}},
        {"modelVersion", "gemini-bench"},
        {"responseId", "resp-" + std::to_string(i)}};
    // ordered_json writes the keys in the order given above, and the total counts the serialised
    // text.
    out.push_back(chunk.dump());
    total += out.back().size();
  }
  return out;
}

// Built on the first call, which both benchmarks make before their timed loop, and then shared, so
// that they read identical bytes.
const std::vector<std::string>& one_megabyte() {
  static const std::vector<std::string> set = chunk_set(1 << 20);
  return set;
}

std::int64_t size_of(const std::vector<std::string>& set) {
  std::int64_t n = 0;
  for (const auto& s : set) n += static_cast<std::int64_t>(s.size());
  return n;
}

void BM_GeminiReadChunkSet(benchmark::State& state) {
  const auto& set = one_megabyte();
  for (auto _ : state) {
    // One iteration reads the whole set, so the reported time is for about 1 MB and not for one
    // chunk.
    for (const auto& data : set) {
      auto chunk = quorl::providers::gemini::streaming::read_chunk(data);
      if (!chunk) state.SkipWithError(chunk.error().to_string().c_str());
      benchmark::DoNotOptimize(chunk);
    }
  }
  state.SetBytesProcessed(state.iterations() * size_of(set));
  state.counters["chunks"] = static_cast<double>(set.size());
}
BENCHMARK(BM_GeminiReadChunkSet)->Unit(benchmark::kMillisecond);

// Runs over the same set as the benchmark above, so the difference between the two times is what
// reading the fields costs.
void BM_GeminiParseChunkSetOnly(benchmark::State& state) {
  const auto& set = one_megabyte();
  for (auto _ : state) {
    for (const auto& data : set) {
      auto document = quorl::json::Document::parse(data);
      benchmark::DoNotOptimize(document);
    }
  }
  // Counted the same way as for the full read, which makes the two throughputs directly
  // comparable.
  state.SetBytesProcessed(state.iterations() * size_of(set));
}
BENCHMARK(BM_GeminiParseChunkSetOnly)->Unit(benchmark::kMillisecond);

}  // namespace
