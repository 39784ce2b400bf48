/*
 * Assembles generate-content answers from the inside out: part builders feed a chunk, chunks
 * become events, and the events form the body pieces of one mock response. The JSON type keeps
 * insertion order, so the order of the assignments is the order of the keys on the wire. Optional
 * fields are left out entirely when not given, rather than sent as null.
 */
#include "mock_generate_content.hpp"

namespace korvane::test_support::generate_content {

Json text(const std::string& t) { return Json{{"text", t}}; }

Json thought(const std::string& t, std::optional<std::string> signature) {
  Json part = {{"text", t}, {"thought", true}};
  if (signature) part["thoughtSignature"] = *signature;
  return part;
}

Json call(const std::string& name, const Json& args, std::optional<std::string> signature) {
  // `args` stays a nested JSON object here, not text holding JSON.
  Json part = {{"functionCall", {{"name", name}, {"args", args}}}};
  if (signature) part["thoughtSignature"] = *signature;
  return part;
}

Json usage(int prompt, int candidates, int total, std::optional<int> thoughts) {
  Json u = {{"promptTokenCount", prompt}, {"candidatesTokenCount", candidates}};
  if (thoughts) u["thoughtsTokenCount"] = *thoughts;
  // The total is sent as given, not summed, so a script chooses whether it matches the other
  // counts.
  u["totalTokenCount"] = total;
  return u;
}

Json chunk(std::vector<Json> parts, std::optional<std::string> finish_reason,
           std::optional<Json> usage_metadata) {
  Json candidate = {{"content", {{"parts", Json(std::move(parts))}, {"role", "model"}}}};
  if (finish_reason) candidate["finishReason"] = *finish_reason;
  candidate["index"] = 0;
  Json out = {{"candidates", Json::array({std::move(candidate)})}};
  if (usage_metadata) out["usageMetadata"] = std::move(*usage_metadata);
  out["modelVersion"] = "mock-gemini";
  return out;
}

std::string event(const Json& c) { return "data: " + c.dump() + "\r\n\r\n"; }

// No closing marker is added: the stream simply ends after the last chunk's event.
MockResponse stream(const std::vector<Json>& chunks) {
  std::vector<std::string> pieces;
  for (const auto& c : chunks) pieces.push_back(event(c));
  return MockResponse::event_stream(std::move(pieces));
}

MockResponse error(int status, const std::string& message, const std::string& status_name) {
  const Json body = {{"error", {{"code", status}, {"message", message}, {"status", status_name}}}};
  return MockResponse::text(status, body.dump(2), "application/json; charset=UTF-8");
}

}  // namespace korvane::test_support::generate_content
