#include "providers/openai/responses_api/streaming/chunk.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/dump.hpp"

namespace quorl::providers::openai::responses_api::streaming {
namespace {

struct Case {
  std::string name;
  std::string data;
  std::string expected;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// How one data line was classified.
std::string classify(std::string_view data) {
  auto chunk = read_chunk(data);
  if (!chunk) return "error: " + chunk.error().to_string();
  if (const auto* response = std::get_if<std::unique_ptr<ResponseChunk>>(&chunk->value)) {
    return "response " + std::string(kind_name((*response)->kind)) + " " + (*response)->response.id;
  }
  const auto& item = std::get<ItemChunk>(chunk->value);
  std::string out = "delta " + std::string(kind_name(item.data)) +
                    " output_index=" + std::to_string(item.output_index);
  if (item.item_id) out += " item_id=" + *item.item_id;
  if (const auto* args = std::get_if<ItemChunkKind::FunctionCallArgsDelta>(&item.data.value)) {
    out += " record_item_id=" + args->record.item_id + " delta=" + args->record.delta;
  }
  if (const auto* text = std::get_if<ItemChunkKind::OutputTextDelta>(&item.data.value)) {
    out += " delta=" + text->record.delta;
  }
  return out;
}

const std::string kResponse =
    R"({"id":"resp_1","object":"response","created_at":1,"status":"in_progress","model":"gpt-5","output":[]})";

class ChunkCase : public ::testing::TestWithParam<Case> {};

TEST_P(ChunkCase, Classifies) { EXPECT_EQ(classify(GetParam().data), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Responses, ChunkCase,
    ::testing::Values(
        Case{"Created",
             R"({"type":"response.created","sequence_number":0,"response":)" + kResponse + "}",
             "response ResponseCreated resp_1"},
        Case{"Completed",
             R"({"response":)" + kResponse + R"(,"type":"response.completed","sequence_number":9})",
             "response ResponseCompleted resp_1"},
        Case{"CompletedWithBrokenResponse",
             R"({"type":"response.completed","sequence_number":9,"response":{"id":"r"}})",
             "error: data did not match any variant of untagged enum StreamingCompletionChunk at "
             "line 1 column 71"},
        Case{
            "TextDelta",
            R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"sequence_number":4,"delta":"Hi","logprobs":[]})",
            "delta OutputTextDelta output_index=0 item_id=msg_1 delta=Hi"},
        Case{
            "UnknownWithOutputIndex",
            R"({"type":"response.web_search_call.searching","output_index":2,"item_id":"ws_1","sequence_number":5})",
            "delta Unknown output_index=2 item_id=ws_1"},
        Case{"NonStringTypeWithOutputIndex", R"({"type":7,"output_index":1})",
             "delta Unknown output_index=1"},
        Case{
            "ErrorEvent",
            R"({"type":"error","code":"rate_limit_exceeded","message":"slow down","param":null,"sequence_number":2})",
            "error: data did not match any variant of untagged enum StreamingCompletionChunk at "
            "line 1 column 100"},
        Case{
            "ArgsDeltaHoldsItemIdTwice",
            R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":1,"content_index":0,"sequence_number":7,"delta":"{\"a\""})",
            R"(delta FunctionCallArgsDelta output_index=1 item_id=fc_1 record_item_id=fc_1 delta={"a")"},
        Case{
            "ArgsDeltaWithoutItemId",
            R"({"type":"response.function_call_arguments.delta","output_index":1,"content_index":0,"sequence_number":7,"delta":"x"})",
            "error: data did not match any variant of untagged enum StreamingCompletionChunk at "
            "line 1 column 116"},
        Case{
            "SummaryTextDoneNeedsDelta",
            R"({"type":"response.reasoning_summary_text.done","item_id":"rs","output_index":0,"summary_index":0,"sequence_number":3,"text":"t"})",
            "error: data did not match any variant of untagged enum StreamingCompletionChunk at "
            "line 1 column 128"},
        Case{
            "PartOfOtherType",
            R"({"type":"response.content_part.added","item_id":"m","output_index":0,"content_index":0,"sequence_number":3,"part":{"type":"refusal","refusal":"no"}})",
            "error: data did not match any variant of untagged enum StreamingCompletionChunk at "
            "line 1 column 148"},
        Case{
            "SummaryPart",
            R"({"type":"response.reasoning_summary_part.added","item_id":"rs","output_index":0,"summary_index":1,"sequence_number":3,"part":{"type":"summary_text","text":""}})",
            "delta ReasoningSummaryPartAdded output_index=0 item_id=rs"},
        Case{
            "KeyTwiceInKindRecord",
            R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"sequence_number":4,"delta":"a","delta":"b"})",
            "error: data did not match any variant of untagged enum StreamingCompletionChunk at "
            "line 1 column 116"},
        Case{
            "ItemDone",
            R"({"type":"response.output_item.done","output_index":0,"sequence_number":8,"item":{"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[]}})",
            "delta OutputItemDone output_index=0"},
        Case{
            "NullItemId",
            R"({"type":"response.output_text.done","item_id":null,"output_index":0,"content_index":0,"sequence_number":4,"text":"Hi"})",
            "delta OutputTextDone output_index=0"},
        Case{"Done", "[DONE]", "error: expected value at line 1 column 2"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorl::providers::openai::responses_api::streaming
