// Scripted generate-content answers for the loopback mock provider: the streamed chunks a
// Gemini server sends ("data: {chunk}\r\n\r\n" events of candidates with parts, a finish reason
// and usage metadata) and its JSON error responses.
//
//   MockProviderServer server({generate_content::stream({
//       generate_content::chunk({generate_content::thought("Look first.", "sig-1")}),
//       generate_content::chunk({generate_content::call("read_file", {{"path", "a"}}, "sig-1")},
//                               "STOP", generate_content::usage(10, 5, 15)),
//   })});
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mock_provider.hpp"

namespace korvane::test_support::generate_content {

using Json = nlohmann::ordered_json;

Json text(const std::string& text);
Json thought(const std::string& text, std::optional<std::string> signature = std::nullopt);
Json call(const std::string& name, const Json& args,
          std::optional<std::string> signature = std::nullopt);

// {"promptTokenCount", "candidatesTokenCount", ["thoughtsTokenCount",] "totalTokenCount"}.
Json usage(int prompt, int candidates, int total, std::optional<int> thoughts = std::nullopt);

// One chunk: the first candidate's content (role "model") with `parts`, the finish reason when
// given, then the usage metadata when given.
Json chunk(std::vector<Json> parts, std::optional<std::string> finish_reason = std::nullopt,
           std::optional<Json> usage_metadata = std::nullopt);

// The data event of one chunk, as the service frames it.
std::string event(const Json& chunk);

// A 200 event stream with one event per chunk, each its own body piece.
MockResponse stream(const std::vector<Json>& chunks);

// The service's JSON error: {"error": {"code", "message", "status"}} as application/json.
MockResponse error(int status, const std::string& message, const std::string& status_name);

}  // namespace korvane::test_support::generate_content
