/*
 * Checks how one streamed data line becomes a typed chunk, and that the fast path for delta
 * records agrees with the full JSON reader. The first half runs a table of lines through
 * read_chunk and flattens the outcome, a response event, an output item event or an error, into
 * one string to compare with the expected text. The second half gives the same bytes to
 * read_delta_chunk, to json::read over a parsed document and to read_chunk, then compares the
 * three results. Error texts are compared in full, so their wording and column numbers are part of
 * what is checked.
 */
#include "providers/openai/responses_api/streaming/chunk.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/dump.hpp"
#include "json/parse.hpp"

namespace quorl::providers::openai::responses_api::streaming {
namespace {

// One row of the table: a raw data line and the exact text classify must return for it. The name
// doubles as the suffix of the generated test, so it has to be unique in the table and made of
// letters, digits or underscores.
struct Case {
  std::string name;
  std::string data;
  std::string expected;
  // GoogleTest finds this overload through argument-dependent lookup and prints the name in place
  // of a byte dump of the struct.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// How one data line was classified.
std::string classify(std::string_view data) {
  auto chunk = read_chunk(data);
  // Failures become ordinary strings, so accepted and rejected lines share one table and one
  // comparison.
  if (!chunk) return "error: " + chunk.error().to_string();
  // A response event is held through a unique_ptr, hence the second dereference when its kind and
  // id are read below.
  if (const auto* response = std::get_if<std::unique_ptr<ResponseChunk>>(&chunk->value)) {
    return "response " + std::string(kind_name((*response)->kind)) + " " + (*response)->response.id;
  }
  // Whatever is not a response must be an item chunk here; std::get throws on a mismatch, which
  // would fail the test rather than print a wrong line.
  const auto& item = std::get<ItemChunk>(chunk->value);
  std::string out = "delta " + std::string(kind_name(item.data)) +
                    " output_index=" + std::to_string(item.output_index);
  // A null id and a missing id both leave this part out: NullItemId expects just "delta
  // OutputTextDone output_index=0".
  if (item.item_id) out += " item_id=" + *item.item_id;
  // The arguments record has its own item_id beside the chunk's. Printing both shows that the
  // single key in the data filled both places, as in item_id=fc_1 record_item_id=fc_1.
  if (const auto* args = std::get_if<ItemChunkKind::FunctionCallArgsDelta>(&item.data.value)) {
    out += " record_item_id=" + args->record.item_id + " delta=" + args->record.delta;
  }
  if (const auto* text = std::get_if<ItemChunkKind::OutputTextDelta>(&item.data.value)) {
    out += " delta=" + text->record.delta;
  }
  return out;
}

// The smallest response object these cases use. It is spliced in before the type key in Completed
// and after it in Created, so both key orders are covered.
const std::string kResponse =
    R"({"id":"resp_1","object":"response","created_at":1,"status":"in_progress","model":"gpt-5","output":[]})";

class ChunkCase : public ::testing::TestWithParam<Case> {};

// The one test body for the whole table; a new line shape needs a new row and no new code.
TEST_P(ChunkCase, Classifies) { EXPECT_EQ(classify(GetParam().data), GetParam().expected); }

// The rows pair each accepted shape with near misses. An unrecognised type, or even the number 7
// as type, still gives Unknown when output_index is there, while the error event has no
// output_index and matches nothing. A known type with a bad record is an error and does not fall
// back to Unknown. The column in those errors is the end of the line: the broken completed event
// is 71 characters long and reports column 71. [DONE] fails at column 2 because the bracket opens
// an array and D starts no JSON value.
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

// The quick reading gives exactly the full reader's record where it reads one, and leaves every
// other shape to the full reader; read_chunk answers as the full reader does, errors included.
TEST(ResponsesChunk, DeltaRecordsReadQuicklyAsTheFullReaderReadsThem) {
  struct QuickCase {
    std::string name;
    std::string data;
    // Whether read_delta_chunk must return a chunk. False does not mean the line is invalid: an
    // unknown type is left to the full reader, which accepts it, while an arguments delta without
    // an item id is refused by both.
    bool quick;
  };
  const QuickCase cases[] = {
      {"text delta",
       R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_1",)"
       R"("output_index":0,"content_index":0,"delta":"Hi","logprobs":[]})",
       true},
      {"escaped text and no item id",
       R"({"type":"response.output_text.delta","output_index":1,"content_index":2,)"
       R"("sequence_number":5,"delta":"a\"b\n\u00e9\ud83d\ude00 😀"})",
       true},
      {"null item id",
       R"({"item_id":null,"type":"response.output_text.delta","output_index":0,"content_index":0,)"
       R"("sequence_number":5,"delta":""})",
       true},
      {"arguments delta",
       R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":1,)"
       R"("content_index":0,"sequence_number":7,"delta":"{\"pa","obfuscation":"x"})",
       true},
      {"arguments delta without content index",
       R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":1,)"
       R"("sequence_number":7,"delta":"{"})",
       false},
      {"arguments delta without item id",
       R"({"type":"response.function_call_arguments.delta","output_index":1,"content_index":0,)"
       R"("sequence_number":7,"delta":"{"})",
       false},
      {"arguments delta with null item id",
       R"({"type":"response.function_call_arguments.delta","item_id":null,"output_index":1,)"
       R"("content_index":0,"sequence_number":7,"delta":"{"})",
       false},
      {"refusal delta",
       R"({"type":"response.refusal.delta","output_index":0,"content_index":0,)"
       R"("sequence_number":1,"delta":"no"})",
       false},
      {"response record", R"({"type":"response.created","sequence_number":0,"response":{}})",
       false},
      {"unknown type",
       R"({"type":"response.new.delta","output_index":0,"content_index":0,"sequence_number":1,)"
       R"("delta":"x"})",
       false},
      {"no output index",
       R"({"type":"response.output_text.delta","content_index":0,"sequence_number":1,"delta":"x"})",
       false},
      {"no sequence number",
       R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"x"})",
       false},
      {"null delta",
       R"({"type":"response.output_text.delta","output_index":0,"content_index":0,)"
       R"("sequence_number":1,"delta":null})",
       false},
      {"number as item id",
       R"({"type":"response.output_text.delta","item_id":1,"output_index":0,"content_index":0,)"
       R"("sequence_number":1,"delta":"x"})",
       false},
      {"negative index",
       R"({"type":"response.output_text.delta","output_index":-1,"content_index":0,)"
       R"("sequence_number":1,"delta":"x"})",
       false},
      {"repeated delta",
       R"({"type":"response.output_text.delta","output_index":0,"content_index":0,)"
       R"("sequence_number":1,"delta":"a","delta":"b"})",
       false},
      {"escaped type",
       R"({"type":"response.output_text.delt\u0061","output_index":0,)"
       R"("content_index":0,"sequence_number":1,"delta":"x"})",
       true},
      {"invalid UTF-8",
       "{\"type\":\"response.output_text.delta\",\"output_index\":0,\"content_index\":0,"
       "\"sequence_number\":1,\"delta\":\"\xC3\"}",
       false},
      {"trailing text",
       R"({"type":"response.output_text.delta","output_index":0,"content_index":0,)"
       R"("sequence_number":1,"delta":"x"} x)",
       false},
  };
  for (const auto& c : cases) {
    const auto quick = read_delta_chunk(c.data);
    // A non-fatal check, so a wrong quick answer still lets the comparisons below report more
    // about the same row.
    EXPECT_EQ(quick.has_value(), c.quick) << c.name;
    // Kept in a named variable so that the document outlives the read from its root on the next
    // statement.
    auto document = json::Document::parse(c.data);
    // A parse failure and a mismatch with the chunk type end up in the same result type, which
    // lets the last checks compare either kind of error with the one from read_chunk.
    const json::Result<StreamingCompletionChunk> full =
        document ? json::read<StreamingCompletionChunk>(document->root())
                 : tl::unexpected(std::move(document.error()));
    if (quick) {
      // Fatal, because the lines below dereference the full result. The error text is built only
      // when the check fails, when an error is sure to be present.
      ASSERT_TRUE(full.has_value()) << c.name << ": " << full.error().to_string();
      const auto* item = std::get_if<ItemChunk>(&full->value);
      ASSERT_NE(item, nullptr) << c.name;
      EXPECT_EQ(quick->item_id, item->item_id) << c.name;
      EXPECT_EQ(quick->output_index, item->output_index) << c.name;
      // Equal indexes mean the same event kind on both sides. Without this stop, std::get on the
      // full reader's variant would throw instead of naming the row.
      ASSERT_EQ(quick->data.value.index(), item->data.value.index()) << c.name;
      using K = ItemChunkKind;
      // The quick rows hold two kinds, text and arguments deltas, so the else branch takes the
      // second with std::get. A third quick kind would need its own branch here.
      if (const auto* text = std::get_if<K::OutputTextDelta>(&quick->data.value)) {
        EXPECT_EQ(text->record, std::get<K::OutputTextDelta>(item->data.value).record) << c.name;
      } else {
        EXPECT_EQ(std::get<K::FunctionCallArgsDelta>(quick->data.value).record,
                  std::get<K::FunctionCallArgsDelta>(item->data.value).record)
            << c.name;
      }
    }
    const auto read = read_chunk(c.data);
    // Both results must agree on success first, since error() may be read only on a result that
    // failed.
    ASSERT_EQ(read.has_value(), full.has_value()) << c.name;
    if (!read) {
      EXPECT_EQ(read.error().to_string(), full.error().to_string()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorl::providers::openai::responses_api::streaming
