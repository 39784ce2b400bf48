// The quick readers of the four streams' records against their full readers, on the same data
// text: where a quick reader gives a record, the full reader must read the text and give the same
// one. Nothing may crash on deep nesting, broken UTF-8 or odd numbers.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/parse.hpp"
#include "oracle.hpp"
#include "providers/anthropic/streaming/events.hpp"
#include "providers/gemini/streaming/chunk.hpp"
#include "providers/openai/completion/streaming/chunk.hpp"
#include "providers/openai/responses_api/streaming/chunk.hpp"

namespace {

namespace chat = quorl::providers::openai::completion::streaming;
namespace anthropic = quorl::providers::anthropic::streaming;
namespace responses = quorl::providers::openai::responses_api::streaming;
namespace gemini = quorl::providers::gemini::streaming;

std::string refused(const quorl::json::Error& error) { return "full reader: " + error.to_string(); }

// The check runs one way: a quick reader may decline a text, and then nothing is compared. Once it
// gives a record, a refusal by the full reader is a failure too.
void check_chat(std::string_view text) {
  const auto quick = chat::read_delta_chunk(text);
  if (!quick) return;
  const auto full = quorl::json::from_str<chat::StreamingCompletionChunk>(text);
  // FUZZ_CHECK evaluates its second argument only when the condition fails, so error() is not
  // called on a result that holds a value.
  FUZZ_CHECK(full.has_value(), refused(full.error()));
  FUZZ_CHECK(*quick == *full, std::string(text));
}

// The full reading has two steps here, parsing the document and reading the event from its root.
// After a quick record, both must succeed.
void check_anthropic(std::string_view text) {
  const auto quick = anthropic::read_delta_event(text);
  if (!quick) return;
  auto document = quorl::json::Document::parse(text);
  FUZZ_CHECK(document.has_value(), refused(document.error()));
  const auto full = anthropic::read_event(document->root());
  FUZZ_CHECK(full.has_value(), refused(full.error()));
  FUZZ_CHECK(*quick == *full, std::string(text));
}

// The quick record and the full chunk are different types, so they are compared part by part:
// first the item id and output index, then the kind of delta and its record.
void check_responses(std::string_view text) {
  const auto quick = responses::read_delta_chunk(text);
  if (!quick) return;
  auto document = quorl::json::Document::parse(text);
  FUZZ_CHECK(document.has_value(), refused(document.error()));
  const auto full = quorl::json::read<responses::StreamingCompletionChunk>(document->root());
  FUZZ_CHECK(full.has_value(), refused(full.error()));
  // get_if gives null when the full reader chose another alternative. The check below aborts then,
  // so item is not dereferenced as null.
  const auto* item = std::get_if<responses::ItemChunk>(&full->value);
  FUZZ_CHECK(item != nullptr, std::string(text));
  FUZZ_CHECK(quick->item_id == item->item_id && quick->output_index == item->output_index,
             std::string(text));
  using K = responses::ItemChunkKind;
  if (const auto* delta = std::get_if<K::OutputTextDelta>(&quick->data.value)) {
    const auto* other = std::get_if<K::OutputTextDelta>(&item->data.value);
    FUZZ_CHECK(other != nullptr && other->record == delta->record, std::string(text));
  } else {
    // The quick reader may give just two kinds. With a third, std::get would throw, and nothing
    // here catches it, so the run would stop as well.
    const auto& args = std::get<K::FunctionCallArgsDelta>(quick->data.value);
    const auto* other = std::get_if<K::FunctionCallArgsDelta>(&item->data.value);
    FUZZ_CHECK(other != nullptr && other->record == args.record, std::string(text));
  }
}

void check_gemini(std::string_view text) {
  const auto quick = gemini::read_text_chunk(text);
  if (!quick) return;
  const auto full = quorl::json::from_str<gemini::StreamGenerateContentResponse>(text);
  FUZZ_CHECK(full.has_value(), refused(full.error()));
  FUZZ_CHECK(*quick == *full, std::string(text));
}

}  // namespace

// One text goes to all four checks, whichever stream it resembles. A check that returns early ends
// only itself, so the later ones still run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_chat(text);
  check_anthropic(text);
  check_responses(text);
  check_gemini(text);
  return 0;
}
