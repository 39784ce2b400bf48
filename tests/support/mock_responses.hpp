// Event streams of the OpenAI Responses wire protocol for the mock provider: each function gives
// one server-sent event ("event: TYPE\ndata: JSON\n\n") carrying a record as the service sends
// it, with sequence numbers counted by the Turn that makes them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mock_provider.hpp"

namespace korvane::test_support::responses {

using Json = nlohmann::ordered_json;

// "event: TYPE\ndata: JSON\n\n" for a record holding "type".
std::string sse(const Json& record);

// A response object with the given status and extra members.
Json response_object(const std::string& id, const std::string& status, Json extra = Json::object());

// {"input_tokens", "input_tokens_details": {"cached_tokens"}, "output_tokens",
// "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens"}
Json usage(std::uint64_t input, std::uint64_t output, std::uint64_t cached);

// The events of one streamed response, in the order added.
class Turn {
 public:
  explicit Turn(std::string response_id = "resp_1") : id_(std::move(response_id)) {}

  Turn& created();
  Turn& text(const std::string& item_id, const std::string& delta);
  Turn& message_done(const std::string& item_id, const std::string& text);
  Turn& call_added(const std::string& item_id, const std::string& call_id, const std::string& name);
  Turn& arguments(const std::string& item_id, const std::string& delta);
  Turn& call_done(const std::string& item_id, const std::string& call_id, const std::string& name,
                  const std::string& arguments);
  Turn& summary_delta(const std::string& item_id, const std::string& delta);
  Turn& reasoning_done(const std::string& item_id, const std::vector<std::string>& summaries,
                       const std::string& encrypted);
  Turn& completed(Json usage);
  Turn& failed(const std::string& code, const std::string& message);
  // Any record; "sequence_number" is added.
  Turn& raw(Json record);

  const std::vector<std::string>& events() const { return events_; }
  // All events as one text.
  std::string body() const;
  // A 200 event-stream response with every event as one piece.
  MockResponse response() const { return MockResponse::event_stream(events_); }

 private:
  Turn& item_event(const std::string& type, Json item);

  std::string id_;
  std::uint64_t sequence_ = 0;
  std::uint64_t next_index_ = 0;
  std::vector<std::string> events_;
};

}  // namespace korvane::test_support::responses
