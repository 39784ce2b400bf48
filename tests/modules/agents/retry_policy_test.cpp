/*
 * Checks how a failed model request becomes a decision to ask again, from the raw failure to the
 * length of the wait. Small helpers build errors from an HTTP status, an error object sent in the
 * stream or a 200 of the wrong content type, and the tests pass them to judge_provider_failure or
 * to the policy made by turn_retry. The current time is handed in as a fixed instant where dates
 * are judged, so waits derived from them do not depend on the real clock. The policy is asked for
 * its waits directly, and no request is sent.
 */
#include "modules/agents/retry_policy.hpp"

#include <gtest/gtest.h>

#include "modules/settings/providers/provider_error.hpp"
#include "recording_timer.hpp"

namespace korvane::agents {
namespace {

using quorl::completion::CompletionError;
using quorl::completion::ProviderFailure;
using quorl::http_client::Error;
using quorl::http_client::StatusCode;
using settings::providers::lasting_provider_error;
using settings::providers::provider_error;
using std::chrono::milliseconds;

// Goes through failure_of instead of setting the failure's kind by hand, so the rows built with it
// also cover the reading of the body and of the Retry-After value.
CompletionError status_error(std::uint16_t status, std::string body, std::string retry_after = "") {
  return CompletionError::failed(
      "status", quorl::completion::failure_of(Error(Error::InvalidStatusCodeWithMessage{
                    StatusCode{status}, std::move(body), std::move(retry_after)})));
}

// No HTTP status comes with this error, so the verdict has to rest on the type, code and status
// fields inside the object.
CompletionError service_error(const char* error_object) {
  return CompletionError::failed(
      "in band", quorl::completion::service_failure(quorl::json::Value::parse(error_object)));
}

// A 200 that is no event stream, with this label and body.
CompletionError refused_body(std::string label, std::string body) {
  // Read before the next statement moves the body away. A moved-from string has no dependable
  // content, so asking it afterwards could report a full body as empty.
  const bool empty = body.empty();
  return CompletionError(
      Error(Error::InvalidContentType{std::move(label), std::move(body), empty}));
}

// OpenAI's own rate-limit object: its type says which limit, its code that it is one.
constexpr const char* kOpenAiRateLimit =
    R"({"message":"Rate limit reached for gpt-4 on tokens per min. Please try again in 2s.",)"
    R"("type":"tokens","param":null,"code":"rate_limit_exceeded"})";

// Judged by the failure's kind and by every status, type and code the service named, never by
// its text.
TEST(RetryPolicyTest, JudgesTheKindOfFailure) {
  // This instant is 22:13:20 GMT on 14 November 2023, so a Retry-After date of 22:13:25 asks for 5
  // 000 ms and one of 22:13:00 lies 20 s in the past.
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  struct Case {
    const char* name;
    CompletionError error;
    bool retryable;
    // Kept apart from retryable because it picks the slower back-off. A 529 or an overloaded_error
    // counts as a rate limit, a plain 503 does not.
    bool rate_limited;
    // Nullopt covers a missing hint, an unreadable one and a hint of zero alike, so a user of the
    // verdict cannot tell these three apart.
    std::optional<milliseconds> asked_wait;
  };
  // Some rows show rules that pull against each other. A header of 3600 s is cut to 60 000 ms.
  // With a header of 1 s and a body hint of 2.5 s the longer one wins, giving 2 500 ms. A 429 is
  // retried, yet the code insufficient_quota turns it into a lasting failure, while a 200 is
  // retried when its body is empty or holds a rate-limit object.
  const Case cases[] = {
      {"429", status_error(429, "slow down"), true, true, std::nullopt},
      {"429 asking 30 s", status_error(429, "", "30"), true, true, milliseconds(30'000)},
      {"429 asking past the cap", status_error(429, "", "3600"), true, true, milliseconds(60'000)},
      {"503 asking until a date", status_error(503, "", "Tue, 14 Nov 2023 22:13:25 GMT"), true,
       false, milliseconds(5'000)},
      {"Retry-After that is no wait", status_error(503, "", "soon"), true, false, std::nullopt},
      // Asking for no wait leaves the back-off in place.
      {"Retry-After 0", status_error(503, "", "0"), true, false, std::nullopt},
      {"Retry-After in the past", status_error(503, "", "Tue, 14 Nov 2023 22:13:00 GMT"), true,
       false, std::nullopt},
      {"retry hint of none", status_error(429, R"({"error":{"retry_after_seconds":0}})"), true,
       true, std::nullopt},
      {"500", status_error(500, "boom"), true, false, std::nullopt},
      {"502", status_error(502, "<html>"), true, false, std::nullopt},
      {"504", status_error(504, ""), true, false, std::nullopt},
      {"408", status_error(408, ""), true, false, std::nullopt},
      {"529", status_error(529, R"({"type":"error","error":{"type":"overloaded_error"}})"), true,
       true, std::nullopt},
      {"400", status_error(400, "bad tool schema"), false, false, std::nullopt},
      {"400 whose message holds 429",
       status_error(400,
                    R"({"error":{"message":"This model's maximum context length is 131072 tokens. )"
                    R"(However, your messages resulted in 204291 tokens.",)"
                    R"("type":"invalid_request_error","code":"context_length_exceeded"}})"),
       false, false, std::nullopt},
      {"401 whose message holds 429", status_error(401, "key 429 rejected, Too Many Requests"),
       false, false, std::nullopt},
      {"403", status_error(403, ""), false, false, std::nullopt},
      {"404", status_error(404, ""), false, false, std::nullopt},
      {"422", status_error(422, ""), false, false, std::nullopt},
      {"429 out of quota",
       status_error(429, R"({"error":{"message":"You exceeded your current quota",)"
                         R"("type":"insufficient_quota","code":"insufficient_quota"}})"),
       false, false, std::nullopt},
      {"Gemini hint in the body",
       status_error(429,
                    R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","details":[)"
                    R"({"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"7s"}]}})"),
       true, true, milliseconds(7'000)},
      {"hint longer than Retry-After",
       status_error(429, R"({"error":{"retry_after_seconds":2.5}})", "1"), true, true,
       milliseconds(2'500)},
      {"overloaded in the stream", service_error(R"({"type":"overloaded_error"})"), true, true,
       std::nullopt},
      {"api_error in the stream", service_error(R"({"type":"api_error","message":"x"})"), true,
       false, std::nullopt},
      {"timeout_error in the stream", service_error(R"({"type":"timeout_error"})"), true, false,
       std::nullopt},
      {"UNAVAILABLE in the stream", service_error(R"({"code":503,"status":"UNAVAILABLE"})"), true,
       false, std::nullopt},
      {"INTERNAL in the stream", service_error(R"({"status":"INTERNAL"})"), true, false,
       std::nullopt},
      {"server_error code in the stream",
       service_error(R"({"code":"server_error","message":"An error occurred"})"), true, false,
       std::nullopt},
      {"OpenAI's rate limit in the stream", service_error(kOpenAiRateLimit), true, true,
       std::nullopt},
      {"invalid request in the stream", service_error(R"({"type":"invalid_request_error"})"), false,
       false, std::nullopt},
      {"error object in a 200 body",
       refused_body(
           "application/json",
           R"({"error":{"message":"Rate limit reached, retry","type":"rate_limit_exceeded"}})"),
       true, true, std::nullopt},
      {"OpenAI's rate limit in a 200 body",
       refused_body("application/json", std::string(R"({"error":)") + kOpenAiRateLimit + "}"), true,
       true, std::nullopt},
      {"a JSON body that is no error", refused_body("application/json", R"({"id":1})"), false,
       false, std::nullopt},
      // An answer with nothing in it, whatever it is labelled.
      {"empty 200 labelled JSON", refused_body("application/json", ""), true, false, std::nullopt},
      {"empty 200 labelled HTML", refused_body("text/html", ""), true, false, std::nullopt},
      {"empty 200 without a label", refused_body("", ""), true, false, std::nullopt},
      // Something in the service's place answered, as a proxy's 502 does.
      {"a proxy's page in a 200",
       CompletionError(Error(Error::InvalidContentType{"text/html", "", false, true})), true, false,
       std::nullopt},
      {"transport", CompletionError(provider_error("connection reset")), true, false, std::nullopt},
      {"no OAuth store",
       CompletionError(lasting_provider_error("ChatGPT OAuth store is not configured")), false,
       false, std::nullopt},
      {"cut short",
       CompletionError::failed("cut", ProviderFailure::of(ProviderFailure::Kind::CutShort)), true,
       false, std::nullopt},
      {"stopped",
       CompletionError::failed("answer stopped: SAFETY",
                               ProviderFailure::of(ProviderFailure::Kind::Stopped)),
       false, false, std::nullopt},
      {"text only", CompletionError::provider("Invalid status code 503 with message: 429"), false,
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The expectations below do not end the loop, so the row's name is what tells one failing row
    // from another.
    SCOPED_TRACE(c.name);
    const FailureVerdict verdict = judge_provider_failure(c.error, now);
    EXPECT_EQ(verdict.retryable, c.retryable);
    EXPECT_EQ(verdict.rate_limited, c.rate_limited);
    // Both sides are optionals, so a wait of 0 ms would not pass for nullopt.
    EXPECT_EQ(verdict.asked_wait, c.asked_wait);
  }
}

// Zero and nullopt differ at this level: zero is a readable value that asks for no delay, nullopt
// a value that cannot be read. The verdict folds both into nullopt, as the rows for "0" and "soon"
// show.
TEST(RetryPolicyTest, ReadsRetryAfterAsSecondsOrADate) {
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // 22:13:20 GMT
  EXPECT_EQ(parse_retry_after("3", now), milliseconds(3'000));
  EXPECT_EQ(parse_retry_after(" 0 ", now), milliseconds(0));
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:13:21 GMT", now), milliseconds(1'000));
  // A date 20 s before now is clamped to zero; a negative wait of -20 000 ms must not come out.
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:13:00 GMT", now), milliseconds(0));
  // Only a whole number of seconds or a full date is accepted: a sign, a fraction, a unit or a
  // missing time of day spoils the value. The hint in a reply's body is read more loosely, since
  // 2.5 is taken there.
  for (const char* bad : {"", "-1", "1.5", "3 s", "Tue, 14 Nov 2023", "tomorrow"}) {
    EXPECT_EQ(parse_retry_after(bad, now), std::nullopt) << bad;
  }
}

// A turn is asked again at most four times, each after the wait its failure calls for; the
// observer hears of each retry, and of nothing else.
TEST(RetryPolicyTest, ATurnIsAskedAgainAtMostFourTimes) {
  // Each retry's number and wait.
  using Heard = std::pair<std::uint32_t, milliseconds>;
  // Declared ahead of the policy, whose observer writes into it by reference, so that it outlives
  // the policy.
  std::vector<Heard> heard;
  auto timer = std::make_shared<test_support::RecordingTimer>();
  const auto policy =
      turn_retry(timer, [&](std::uint32_t retry, milliseconds wait, const CompletionError&) {
        heard.emplace_back(retry, wait);
      });
  EXPECT_EQ(policy.timer, timer);
  const auto unavailable = status_error(503, "");
  const auto limited = status_error(429, "");
  const auto asks_none = status_error(429, "", "0");
  std::vector<std::optional<milliseconds>> waits;
  // Goes one step past the limit on purpose: made runs from 0 to 4, and the fifth question, put
  // after four retries, must give nullopt.
  for (std::uint32_t made = 0; made <= kMaxTurnRetries; ++made) {
    waits.push_back(policy.wait_before_retry(unavailable, made));
  }
  // The number of retries made is an argument and not a count inside the policy, so asking with 0
  // after the loop starts afresh. A rate limit begins at 4 000 ms where a 503 begins at 1 000 ms.
  waits.push_back(policy.wait_before_retry(limited, 0));
  // A Retry-After of 0 must not cause an immediate retry: with one retry already made, the doubled
  // rate-limit wait of 8 000 ms applies.
  waits.push_back(policy.wait_before_retry(asks_none, 1));
  waits.push_back(policy.wait_before_retry(status_error(400, "429"), 0));
  EXPECT_EQ(waits,
            (std::vector<std::optional<milliseconds>>{
                milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000),
                std::nullopt, milliseconds(4000), milliseconds(8000), std::nullopt}));
  // Eight questions leave six entries, because the two answered with nullopt are not reported. The
  // number heard is made + 1, so it counts from one.
  EXPECT_EQ(heard, (std::vector<Heard>{{1, milliseconds(1000)},
                                       {2, milliseconds(2000)},
                                       {3, milliseconds(4000)},
                                       {4, milliseconds(8000)},
                                       {1, milliseconds(4000)},
                                       {2, milliseconds(8000)}}));
}

// A TLS handshake that failed once connected is its own kind: retried, but only once, so an
// https:// address of a plain-http server ends soon; a plain transport failure keeps four.
TEST(RetryPolicyTest, AFailedHandshakeIsAskedAgainOnce) {
  Error::Instance handshake{"https://127.0.0.1:9: TLS handshake failed"};
  // The flag is set apart from the text, and the transport error below leaves it at its default.
  handshake.handshake = true;
  const CompletionError failed_handshake{Error(handshake)};
  const CompletionError transport{Error(Error::Instance{"Failed to connect"})};
  EXPECT_EQ(failed_handshake.failure().kind, ProviderFailure::Kind::Handshake);
  EXPECT_EQ(transport.failure().kind, ProviderFailure::Kind::Transport);
  EXPECT_EQ(retry_limit(failed_handshake), 1u);
  EXPECT_EQ(retry_limit(transport), kMaxTurnRetries);

  auto timer = std::make_shared<test_support::RecordingTimer>();
  const auto policy = turn_retry(timer);
  // Both failures go through one policy, so the limit belongs to the failure and not to the
  // policy: with one retry made, the handshake gets nullopt while the transport failure still gets
  // its second wait of 2 000 ms.
  EXPECT_EQ(policy.wait_before_retry(failed_handshake, 0), milliseconds(1000));
  EXPECT_EQ(policy.wait_before_retry(failed_handshake, 1), std::nullopt);
  EXPECT_EQ(policy.wait_before_retry(transport, 1), milliseconds(2000));
}

// The service's error object gives its message to the failure, as an object or a bare string;
// a body that is no error object gives none.
TEST(RetryPolicyTest, TheFailureKeepsTheServicesMessage) {
  const auto of = [](std::uint16_t status, std::string body) {
    return quorl::completion::failure_of(
        Error(Error::InvalidStatusCodeWithMessage{StatusCode{status}, std::move(body)}));
  };
  const auto openai = of(404, R"({"error":{"message":"The model `kimi-x` does not exist",)"
                              R"("type":"invalid_request_error","code":"model_not_found"}})");
  // The status is that of the reply, while code, type and message are read from the error object
  // in its body.
  EXPECT_EQ(openai.status, 404);
  EXPECT_EQ(openai.code, "model_not_found");
  EXPECT_EQ(openai.type, "invalid_request_error");
  EXPECT_EQ(openai.message, "The model `kimi-x` does not exist");
  // The body is parsed as JSON, so the escaped quotes around the model's name arrive as plain
  // quotes.
  EXPECT_EQ(of(404, R"({"error":"model \"llama-x\" not found"})").message,
            "model \"llama-x\" not found");
  // This body is plain text and not JSON. Its words must not be taken for a message the service
  // gave in an error object.
  EXPECT_EQ(of(404, "404 page not found: /v1/models/kimi-x").message, "");
}

}  // namespace
}  // namespace korvane::agents
