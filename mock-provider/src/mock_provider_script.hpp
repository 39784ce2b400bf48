// The JSON form of a mock provider script and of the recorded requests, used by the
// `mock-provider` command (mock-provider/main.cpp) and by tests that keep scripts in files.
//
// A script is a JSON object {"responses": [...]} or just the array. Each response is an object;
// every member is optional:
//
//   "status"                   integer, default 200
//   "reason"                   reason phrase of the status line, default "Scripted"
//   "headers"                  [["Name", "value"], ...] or {"Name": "value", ...}; sent in order
//   "framing"                  "chunked" (default), "length" or "close"
//   "body"                     a text (one piece), or an array whose elements are texts or
//                              {"data": text, "delay_ms": integer} objects; "data_hex" in place
//                              of "data" gives the piece's bytes in hex (bytes that are not UTF-8)
//   "delay_before_headers_ms"  pause before the status line
//   "close_before_headers"     true: close the connection without answering
//   "cut"                      true: close in the middle of the body (see MockResponse::cut)
//   "reset"                    true: reset the connection after the body pieces
//   "hang"                     true: after the body pieces, hold the connection open
//
// Example, an event stream whose second event comes 50 ms after the first, then a 429:
//
//   {"responses": [
//     {"headers": [["Content-Type", "text/event-stream"]],
//      "body": ["data: one\n\n", {"data": "data: two\n\n", "delay_ms": 50}]},
//     {"status": 429, "headers": {"Retry-After": "1"}, "body": "slow down", "framing": "length"}
//   ]}
//
// The recorded requests are written as a JSON array of
// {"method": ..., "target": ..., "headers": [["Name", "value"], ...], "body": text}; bytes of the
// body that are not UTF-8 are written as U+FFFD.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "mock_provider.hpp"

namespace korvane::test_support {

// Reads a script; the error names the offending response by its position.
tl::expected<std::vector<MockResponse>, std::string> parse_mock_script(
    const nlohmann::ordered_json& script);

nlohmann::ordered_json recorded_requests_json(const std::vector<RecordedRequest>& requests);

}  // namespace korvane::test_support
