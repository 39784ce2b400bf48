#include "benchmark/row_hint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::benchmark {
namespace {

using quorl::completion::ProviderFailure;
using Kind = ProviderFailure::Kind;

ProviderFailure failure(Kind kind, std::optional<std::uint16_t> status, std::string type = {},
                        std::string code = {}, std::string message = {}) {
  ProviderFailure f = ProviderFailure::of(kind, status, std::move(type));
  f.code = std::move(code);
  f.message = std::move(message);
  return f;
}

// What to fix follows from the failure's kind, status, type, code and the service's own message
// about the model; never from the words of the run's error.
TEST(RowHint, TheFixFollowsTheStatusTypeAndCode) {
  struct Case {
    const char* what;
    ProviderFailure failure;
    std::string model;
    RowFix fix;
  };
  const std::vector<Case> cases = {
      {"OpenAI's model_not_found under 404",
       failure(Kind::Status, 404, "invalid_request_error", "model_not_found",
               "The model `kimi-x` does not exist or you do not have access to it."),
       "kimi-x", RowFix::Model},
      {"model_not_found under 400", failure(Kind::Status, 400, "", "model_not_found"), "kimi-x",
       RowFix::Model},
      {"model_not_found as a type, any case", failure(Kind::ServiceError, {}, "Model_Not_Found"),
       "m", RowFix::Model},
      {"Anthropic's 404 naming the model",
       failure(Kind::Status, 404, "not_found_error", "", "model: claude-x"), "claude-x",
       RowFix::Model},
      {"Gemini's 404 naming the model",
       failure(Kind::Status, 404, "", "NOT_FOUND",
               "models/gemini-x is not found for API version v1beta"),
       "gemini-x", RowFix::Model},
      {"Ollama's bare error string",
       failure(Kind::Status, 404, "", "", "model \"llama-x\" not found"), "llama-x", RowFix::Model},
      {"a JSON 404 naming another thing", failure(Kind::Status, 404, "", "", "no route /v2/chat"),
       "kimi-x", RowFix::BaseUrl},
      {"a 404 page", failure(Kind::Status, 404), "kimi-x", RowFix::BaseUrl},
      {"a 404 with no model set", failure(Kind::Status, 404, "", "", "model  not found"), "",
       RowFix::BaseUrl},
      {"405", failure(Kind::Status, 405), "m", RowFix::BaseUrl},
      {"401", failure(Kind::Status, 401), "m", RowFix::ApiKey},
      {"403", failure(Kind::Status, 403), "m", RowFix::ApiKey},
      {"a failed TLS handshake", failure(Kind::Handshake, {}), "m", RowFix::BaseUrl},
      {"429", failure(Kind::Status, 429), "m", RowFix::None},
      {"500 whose message reads like a 404",
       failure(Kind::Status, 500, "", "", "Invalid status code 404 Not Found from upstream"), "m",
       RowFix::None},
      {"a transport failure", failure(Kind::Transport, {}), "m", RowFix::None},
      {"an answer cut short", failure(Kind::CutShort, {}), "m", RowFix::None},
      {"a service error without status", failure(Kind::ServiceError, {}, "api_error"), "m",
       RowFix::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row_fix(c.failure, c.model), c.fix) << c.what;
  }
}

TEST(RowHint, TheHintNamesTheAddressTheRowAndWhatToFix) {
  const RowPlace place{"https://user:secret@api.example.com/v1?key=secret", "openai", "/data/k.db",
                       "kimi-x"};
  const std::string row = "the provider row of type `openai` in /data/k.db";
  EXPECT_EQ(with_row_hint("agent turn failed: E", RowFix::BaseUrl, place),
            "agent turn failed: E (the requests went to \"https://api.example.com/v1\" of " + row +
                ": check the row's base_url)");
  EXPECT_EQ(with_row_hint("agent turn failed: E\n", RowFix::ApiKey, place),
            "agent turn failed: E (the requests went to \"https://api.example.com/v1\" of " + row +
                ": check the row's api_key)\n");
  EXPECT_EQ(with_row_hint("agent turn failed: E", RowFix::Model, place),
            "agent turn failed: E (the service at \"https://api.example.com/v1\" of " + row +
                " does not offer the model `kimi-x`: check KORVANE_BENCH_MODEL)");
  EXPECT_EQ(with_row_hint("agent turn failed: E", RowFix::None, place), "agent turn failed: E");
}

}  // namespace
}  // namespace korvane::benchmark
