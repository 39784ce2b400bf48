/*
 * Tests how a generic streaming request becomes one the ChatGPT backend accepts: the body is
 * adapted, the URL rewritten and the session's headers applied. The first tests call these steps
 * one at a time; the fixture tests then run the whole send path, where a session is looked up,
 * renewed if needed and used to sign the request. Two local servers stand in for the backend and
 * the token endpoint, and queued responses decide what each one answers. The last test covers the
 * client that sends no credentials.
 */
#include "modules/settings/providers/chatgpt_http_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_client/sse/generic_event_source.hpp"
#include "mock_provider.hpp"
#include "modules/settings/providers/chatgpt_oauth.hpp"
#include "modules/settings/providers/no_auth_http_client.hpp"
#include "test_database.hpp"

namespace korvane::settings::providers {
namespace {

namespace http = quorl::http_client;
using projects::ProviderOauthSession;
using test_support::MockProviderServer;
using test_support::MockResponse;

// Results are compared as strings, not as parsed JSON, so key order and spacing are part of what
// is checked.
TEST(ChatGptRequestBodyTest, AdaptsBodiesForTheBackend) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // empty: the body comes back byte for byte
  };
  // System items leave input and their texts become instructions, joined by a newline; blank or
  // missing texts are dropped, but a kept text retains its outer spaces. If instructions already
  // exist, input stays as it is. Removing max_output_tokens moves the last key into its slot:
  // input, model, max_output_tokens, stream, tools becomes input, model, tools, stream, and store
  // is then appended. A store key already present is overwritten where it stands.
  const Case cases[] = {
      {"array body", R"([1, {"max_output_tokens": 5}])", ""},
      {"no instructions, no input", R"({"model": "m",  "max_output_tokens": 9})", ""},
      {"instructions keep input",
       R"({"instructions":"be brief","input":[{"role":"system","content":"x"}],"max_output_tokens":3,"stream":true})",
       R"({"instructions":"be brief","input":[{"role":"system","content":"x"}],"stream":true,"store":false})"},
      {"system items become instructions",
       R"({"input":[{"role":"system","content":"  Keep it short.  "},{"role":"system","content":"   "},{"role":"system"},{"role":"user","content":"hi"}],"model":"gpt"})",
       R"({"input":[{"role":"user","content":"hi"}],"model":"gpt","instructions":"  Keep it short.  ","store":false})"},
      {"two system texts joined",
       R"({"input":[{"role":"system","content":"one"},{"role":"user","content":"u"},{"role":"system","content":"two"}]})",
       R"({"input":[{"role":"user","content":"u"}],"instructions":"one\ntwo","store":false})"},
      {"content parts run together",
       R"({"input":[{"role":"system","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]}]})",
       R"({"input":[],"instructions":"ab","store":false})"},
      {"system object input", R"({"input":{"role":"system","content":"sys"},"store":true})",
       R"({"input":[],"store":false,"instructions":"sys"})"},
      {"string input untouched", R"({"input":"hello","store":true})",
       R"({"input":"hello","store":false})"},
      {"removal moves the last key into place",
       R"({"input":[],"model":"m","max_output_tokens":1,"stream":true,"tools":[]})",
       R"({"input":[],"model":"m","tools":[],"stream":true,"store":false})"},
  };
  for (const auto& c : cases) {
    auto adapted = transform_chatgpt_request_body(c.body);
    ASSERT_TRUE(adapted) << c.name << ": " << adapted.error().to_string();
    // An empty expected text means the original body, so the double space in the second case must
    // survive: the body is not parsed and written out again.
    EXPECT_EQ(*adapted, c.expected.empty() ? c.body : c.expected) << c.name;
  }

  // The text is 10 characters long, counting the final space, which is the column where the parser
  // runs out of input.
  auto broken = transform_chatgpt_request_body("{\"input\": ");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().get<http::Error::Instance>(), nullptr);
  EXPECT_EQ(broken.error().to_string(),
            "Http client error: invalid ChatGPT request body: EOF while parsing a value at line 1 "
            "column 10");
}

TEST(ChatGptRequestBodyTest, ExtractsTextFromContentShapes) {
  using nlohmann::ordered_json;
  struct Case {
    ordered_json value;
    std::optional<std::string> text;
  };
  // A string under text wins; otherwise content is searched, at any depth shown here. Arrays join
  // the texts they hold and skip the rest, so "a", 1, {text: "b"}, null gives "ab". An empty
  // string yields an empty text, but an array holding only an empty string yields none. The arrays
  // are built explicitly because nlohmann can also read a brace list as an object.
  const Case cases[] = {
      {"", std::string()},
      {"plain", "plain"},
      {{{"text", "t"}, {"content", "c"}}, "t"},
      {{{"text", 5}, {"content", {{"content", {{"text", "deep"}}}}}}, "deep"},
      {{{"other", "x"}}, std::nullopt},
      {ordered_json::array({"a", 1, {{"text", "b"}}, nullptr}), "ab"},
      {ordered_json::array({1, nullptr}), std::nullopt},
      {ordered_json::array({""}), std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {3, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_chatgpt_text(c.value), c.text) << c.value.dump();
}

TEST(ChatGptRequestTest, RewritesUrlsToTheResponsesEndpoint) {
  struct Case {
    const char* url;
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"https://x/v1/responses", "https://chatgpt.com/backend-api/codex",
       "https://chatgpt.com/backend-api/codex/responses"},
      {"https://x/v1/chat/completions", "https://b/codex//", "https://b/codex/responses"},
      {"https://x/v1/models", "https://b", "https://x/v1/models"},
      {"", "https://b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_chatgpt_url(c.url, c.base), c.expected) << c.url;
}

TEST(ChatGptRequestTest, HeadersCarryTheSessionAndRefuseControlBytes) {
  http::HeaderMap headers;
  // append keeps duplicates, so the map starts with two authorization values under different
  // spellings.
  headers.append("authorization", "Bearer ");
  headers.append("Authorization", "Bearer other");
  headers.append("x-keep", "1");
  auto with_account =
      apply_chatgpt_streaming_headers(headers, {"p", "r", "tok", 0, std::string("acct")});
  ASSERT_TRUE(with_account);
  // Comparing the full list proves that both earlier values are gone; get alone could hide a
  // leftover duplicate.
  EXPECT_EQ(with_account->get_all("authorization"), std::vector<std::string_view>{"Bearer tok"});
  EXPECT_EQ(with_account->get("user-agent"), "KorvaneOS/0.6.0");
  EXPECT_EQ(with_account->get("chatgpt-account-id"), "acct");
  EXPECT_EQ(with_account->get("accept"), "text/event-stream");
  EXPECT_EQ(with_account->get("accept-encoding"), "identity");
  EXPECT_EQ(with_account->get("x-keep"), "1");

  auto without_account = apply_chatgpt_headers(headers, {"p", "r", "tok", 0, std::nullopt});
  ASSERT_TRUE(without_account);
  EXPECT_FALSE(without_account->contains("chatgpt-account-id"));

  // Line breaks and the DEL byte are refused in the token and in the account id alike, so neither
  // can end a header line early.
  for (const ProviderOauthSession& bad :
       {ProviderOauthSession{"p", "r", "t\nX", 0, std::nullopt},
        ProviderOauthSession{"p", "r", "t\x7f", 0, std::nullopt},
        ProviderOauthSession{"p", "r", "tok", 0, std::string("a\rb")}}) {
    auto refused = apply_chatgpt_headers(headers, bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().get<http::Error::InvalidHeaderValue>(), nullptr);
    EXPECT_EQ(refused.error().to_string(),
              "Header value outside of legal range: failed to parse header value");
  }
  // The limit is on control bytes, not on ASCII: a tab and the UTF-8 bytes of an accented letter
  // pass.
  EXPECT_TRUE(apply_chatgpt_headers(headers, {"p", "r", "t\tok\xc3\xa9", 0, std::nullopt}));
}

// The full send path against a loopback backend and token endpoint, with a real store.
class ChatGptSendTest : public ::testing::Test {
 protected:
  // A fixed clock in milliseconds, so whether a session counts as expired never depends on when
  // the test runs.
  static constexpr std::int64_t kNow = 1'700'000'000'000;

  // The provider row comes first because the session rows stored by the tests refer to it.
  void SetUp() override {
    auto conn = database_.connect();
    ASSERT_TRUE(conn.execute(
        "INSERT INTO providers (id, type, name, api_key, base_url) VALUES (?1, ?2, ?3, ?4, ?5)",
        "gpt", "chatgpt", "ChatGPT", "", backend_.base_url() + "/"));
    config_.db_path = database_.path();
    config_.token_endpoint = tokens_.base_url() + "/oauth/token";
    config_.now_ms = [] { return kNow; };
  }

  // The session callback holds its own copy of the config, so it does not depend on the fixture's
  // member. The base URL ends in a slash on purpose: the backend must still see /responses with a
  // single slash.
  ChatGptHttpClient client() const {
    ChatGptOauthConfig config = config_;
    return ChatGptHttpClient("gpt", backend_.base_url() + "/", nullptr,
                             [config](std::string_view id, std::stop_token stop) {
                               return ensure_chatgpt_session(id, config, stop);
                             });
  }

  // The host is not the local backend, so a request arrives there only if the URL was rewritten.
  // The empty bearer value has to be replaced as well.
  static http::Request responses_request(std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = "https://ignored.example/v1/responses";
    request.headers.append("authorization", "Bearer ");
    request.body = std::move(body);
    return request;
  }

  korvane::testing::TestDatabase database_;
  // Separate servers let a test count model requests and token refreshes independently.
  MockProviderServer backend_;
  MockProviderServer tokens_;
  ChatGptOauthConfig config_;
};

TEST_F(ChatGptSendTest, ExpiredSessionIsRefreshedOnceAndSignsTheAdaptedRequest) {
  {
    auto conn = database_.connect();
    // An expiry of 0 lies far before kNow, so the first send has to refresh.
    ASSERT_TRUE(projects::upsert_provider_oauth_session(conn, {"gpt", "r", "old", 0, "acct"}));
  }
  // Just one token response is queued. Its 3600 seconds put the expiry an hour after kNow, so the
  // second send can use the stored row.
  tokens_.push(
      MockResponse::text(200, R"({"access_token":"fresh","refresh_token":"r2","expires_in":3600})",
                         "application/json"));
  // No content type is set, yet the stream must open with this client. The NoAuthHttpClient test
  // at the end expects the opposite.
  MockResponse no_type;
  no_type.body = {{"data: {\"type\":\"response.completed\"}\n\n"}};
  backend_.push(no_type);
  backend_.push(no_type);

  const auto client_handle = std::make_shared<const ChatGptHttpClient>(client());
  for (int i = 0; i < 2; ++i) {
    http::sse::GenericEventSource source(
        client_handle,
        responses_request(R"({"input":[{"role":"system","content":"sys"}],"model":"gpt-5",)"
                          R"("max_output_tokens":100,"stream":true,"tools":[]})"));
    // next() has two layers: an empty optional means the stream ended, while an error inside it
    // means the stream failed. The first event is Open and the message follows.
    auto open = source.next();
    ASSERT_TRUE(open && *open) << (open ? open->error().to_string() : "end");
    EXPECT_TRUE(std::holds_alternative<http::sse::Open>(**open));
    auto message = source.next();
    ASSERT_TRUE(message && *message);
  }

  EXPECT_EQ(tokens_.request_count(), 1u);  // the second send finds the renewed row
  const auto sent = backend_.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.target, "/responses");
    EXPECT_EQ(r.header("authorization"), "Bearer fresh");
    // The refresh response names no account, so the stored one is kept.
    EXPECT_EQ(r.header("chatgpt-account-id"), "acct");
    EXPECT_EQ(r.header("user-agent"), "KorvaneOS/0.6.0");
    EXPECT_EQ(r.header("accept"), "text/event-stream");
    // The system item has moved to instructions, max_output_tokens is gone and tools has taken its
    // slot, after which instructions and store were appended.
    EXPECT_EQ(r.body, R"({"input":[],"model":"gpt-5","tools":[],"stream":true,)"
                      R"("instructions":"sys","store":false})");
  }
}

TEST_F(ChatGptSendTest, FailuresReachTheStreamAsTransportErrors) {
  // No session row: nothing goes out.
  auto missing = client().send_streaming(responses_request("{}"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Http client error: ChatGPT OAuth session not found");
  // A session row may be stored later, so this failure is not marked lasting.
  EXPECT_FALSE(missing.error().get<quorl::http_client::Error::Instance>()->lasting);

  // The process-wide store is never configured in this program: no later attempt finds it.
  ChatGptHttpClient unconfigured("gpt", backend_.base_url());
  auto unset = unconfigured.send_streaming(responses_request("{}"), {});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().to_string(), "Http client error: ChatGPT OAuth store is not configured");
  EXPECT_TRUE(unset.error().get<quorl::http_client::Error::Instance>()->lasting);

  // There is still no session row, yet the body error is the one returned: the body is adapted
  // before the session is looked up.
  auto not_json = client().send_streaming(responses_request("not json"), {});
  ASSERT_FALSE(not_json);
  // With a start position of 0, rfind can match only at the beginning, so this checks the prefix
  // and leaves the parser's own wording open.
  EXPECT_EQ(
      not_json.error().to_string().rfind("Http client error: invalid ChatGPT request body: ", 0),
      0u);
  // None of the three failures above may have sent anything to the backend.
  EXPECT_EQ(backend_.request_count(), 0u);

  {
    auto conn = database_.connect();
    // Twice kNow is far in the future, so this token is used as it is and the token server stays
    // at zero requests.
    ASSERT_TRUE(
        projects::upsert_provider_oauth_session(conn, {"gpt", "r", "tok", kNow * 2, std::nullopt}));
  }
  backend_.push(MockResponse::text(401, "{\"detail\":\"Unauthorized\"}", "application/json"));
  auto denied = client().send_streaming(responses_request("{}"), {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(),
            "Invalid status code 401 Unauthorized with message: {\"detail\":\"Unauthorized\"}");
  // With no account id the header is left out, not sent empty.
  EXPECT_FALSE(backend_.requests()[0].header("chatgpt-account-id").has_value());
  EXPECT_EQ(tokens_.request_count(), 0u);
}

// A backend that echoes the token it was sent does not get it relayed.
TEST_F(ChatGptSendTest, TheAccessTokenIsRedactedFromRelayedErrors) {
  {
    auto conn = database_.connect();
    ASSERT_TRUE(projects::upsert_provider_oauth_session(
        conn, {"gpt", "r", "tok-secret", kNow * 2, std::nullopt}));
  }
  // The server repeats the token inside its message. The relayed error must keep the words around
  // it and replace just the token.
  backend_.push(MockResponse::text(401, "bad token: Bearer tok-secret", "text/plain"));
  auto denied = client().send_streaming(responses_request("{}"), {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(),
            "Invalid status code 401 Unauthorized with message: bad token: Bearer [redacted]");
}

TEST(NoAuthHttpClientTest, SendsNoCredentialsAndKeepsTheContentTypeCheck) {
  MockProviderServer server;
  MockResponse no_type;
  no_type.body = {{"data: x\n\n"}};
  server.push(no_type);

  http::Request request;
  request.method = "POST";
  request.url = server.base_url() + "/v1/chat/completions";
  // Both spellings must be dropped, including the one that holds a real value, while unrelated
  // headers pass through.
  request.headers.append("authorization", "Bearer ");
  request.headers.append("Authorization", "Bearer secret");
  request.headers.append("x-other", "kept");
  request.body = "{}";

  http::sse::GenericEventSource source(std::make_shared<const NoAuthHttpClient>(), request);
  // The response has no content type, so the first event is an error in place of Open.
  auto refused = source.next();
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().to_string(), "Invalid content type was returned: \"\"");

  // The request did go out: the refusal comes from checking the response, so the sent headers can
  // still be examined.
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_FALSE(sent[0].header("authorization").has_value());
  EXPECT_EQ(sent[0].header("x-other"), "kept");
  EXPECT_EQ(sent[0].body, "{}");
}

}  // namespace
}  // namespace korvane::settings::providers
