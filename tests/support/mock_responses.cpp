/*
 * Scripts a streamed response as a list of framed server-sent events. The chained `Turn` methods
 * each build a record and pass it to `raw`, which numbers it, turns it into text and appends it.
 * Two counters are shared by them all: the sequence number grows with every event, the output
 * index only when an item is done. Deltas therefore belong to the item that is finished next, and
 * the order of calls is the order on the wire; nothing checks that it makes a sensible stream.
 */
#include "mock_responses.hpp"

namespace korvane::test_support::responses {

// A record without "type" gives an empty event name instead of throwing, so incomplete records can
// be sent through `raw` too.
std::string sse(const Json& record) {
  return "event: " + record.value("type", std::string()) + "\ndata: " + record.dump() + "\n\n";
}

// Members of `extra` are applied last and replace defaults of the same name: `failed` overwrites
// the null "error", while `completed` appends "usage", which has no default.
Json response_object(const std::string& id, const std::string& status, Json extra) {
  Json out = {{"id", id},         {"object", "response"},   {"created_at", 1760000000},
              {"status", status}, {"error", nullptr},       {"incomplete_details", nullptr},
              {"model", "gpt-5"}, {"output", Json::array()}};
  for (auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

// Cached tokens are a share of the input and are not added again: `usage(100, 20, 30)` gives a
// total of 120.
Json usage(std::uint64_t input, std::uint64_t output, std::uint64_t cached) {
  return {{"input_tokens", input},
          {"input_tokens_details", {{"cached_tokens", cached}}},
          {"output_tokens", output},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", input + output}};
}

// Numbers start at 0 and replace any "sequence_number" the record already has. The number must be
// set before `sse`, since the event is kept as finished text.
Turn& Turn::raw(Json record) {
  record["sequence_number"] = sequence_++;
  events_.push_back(sse(record));
  return *this;
}

Turn& Turn::created() {
  return raw({{"type", "response.created"}, {"response", response_object(id_, "in_progress")}});
}

// Uses the current output index without advancing it, so the added and done events of one item
// carry the same index. The callers that finish an item advance it themselves.
Turn& Turn::item_event(const std::string& type, Json item) {
  return raw({{"type", type}, {"output_index", next_index_}, {"item", std::move(item)}});
}

Turn& Turn::text(const std::string& item_id, const std::string& delta) {
  return raw({{"type", "response.output_text.delta"},
              {"item_id", item_id},
              {"output_index", next_index_},
              {"content_index", 0},
              {"delta", delta}});
}

// The full text comes from the caller and is not collected from earlier `text` calls, so the two
// must be kept in step by hand. The index is raised after the event, which still has to carry this
// item's own.
Turn& Turn::message_done(const std::string& item_id, const std::string& text) {
  item_event(
      "response.output_item.done",
      {{"id", item_id},
       {"type", "message"},
       {"status", "completed"},
       {"content",
        Json::array({{{"type", "output_text"}, {"annotations", Json::array()}, {"text", text}}})},
       {"role", "assistant"}});
  ++next_index_;
  return *this;
}

// Opens a call with empty arguments. With `created`, `call_added`, `arguments` and `call_done` the
// sequence numbers are 0 to 3 and the output index is 0 throughout; the next item gets 1.
Turn& Turn::call_added(const std::string& item_id, const std::string& call_id,
                       const std::string& name) {
  return item_event("response.output_item.added", {{"type", "function_call"},
                                                   {"id", item_id},
                                                   {"call_id", call_id},
                                                   {"name", name},
                                                   {"arguments", ""},
                                                   {"status", "in_progress"}});
}

Turn& Turn::arguments(const std::string& item_id, const std::string& delta) {
  return raw({{"type", "response.function_call_arguments.delta"},
              {"item_id", item_id},
              {"output_index", next_index_},
              {"content_index", 0},
              {"delta", delta}});
}

// Can be used without `call_added` or `arguments` before it, as it carries the whole call.
Turn& Turn::call_done(const std::string& item_id, const std::string& call_id,
                      const std::string& name, const std::string& arguments) {
  item_event("response.output_item.done", {{"type", "function_call"},
                                           {"id", item_id},
                                           {"call_id", call_id},
                                           {"name", name},
                                           {"arguments", arguments},
                                           {"status", "completed"}});
  ++next_index_;
  return *this;
}

Turn& Turn::summary_delta(const std::string& item_id, const std::string& delta) {
  return raw({{"type", "response.reasoning_summary_text.delta"},
              {"item_id", item_id},
              {"output_index", next_index_},
              {"summary_index", 0},
              {"delta", delta}});
}

// Each summary becomes one part, in order; an empty list still sends "summary" as an empty array.
Turn& Turn::reasoning_done(const std::string& item_id, const std::vector<std::string>& summaries,
                           const std::string& encrypted) {
  Json parts = Json::array();
  for (const auto& s : summaries) parts.push_back({{"type", "summary_text"}, {"text", s}});
  item_event("response.output_item.done", {{"type", "reasoning"},
                                           {"id", item_id},
                                           {"summary", std::move(parts)},
                                           {"encrypted_content", encrypted}});
  ++next_index_;
  return *this;
}

// Uses the same response id as `created`. The "output" array stays empty here, so the finished
// items are found only in their own done events.
Turn& Turn::completed(Json u) {
  return raw({{"type", "response.completed"},
              {"response", response_object(id_, "completed", {{"usage", std::move(u)}})}});
}

Turn& Turn::failed(const std::string& code, const std::string& message) {
  return raw({{"type", "response.failed"},
              {"response", response_object(id_, "failed",
                                           {{"error", {{"code", code}, {"message", message}}}})}});
}

std::string Turn::body() const {
  std::string out;
  for (const auto& e : events_) out += e;
  return out;
}

}  // namespace korvane::test_support::responses
