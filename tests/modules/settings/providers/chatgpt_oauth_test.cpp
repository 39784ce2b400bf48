/*
 * Tests the ChatGPT session logic: reading an account id out of JWT claims, and returning a usable
 * session from the store, renewed over HTTP when it is close to expiry. The claim tests build
 * tokens with the two small helpers below. The session tests store a row, queue a token response,
 * call ensure_chatgpt_session and then compare the returned session with the stored row. A fixed
 * clock makes the expiry limits exact.
 */
#include "modules/settings/providers/chatgpt_oauth.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mock_provider.hpp"
#include "test_database.hpp"

namespace korvane::settings::providers {
namespace {

using projects::ProviderOauthSession;
using test_support::MockProviderServer;
using test_support::MockResponse;

// Encodes without padding, as JWT segments require. For "{}" the bytes 7B 7D split into the
// six-bit groups 30, 55 and a last 1101, which is filled with zeros to 52, giving "e30".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (unsigned char c : bytes) {
    // Old bits fall off the top of the unsigned value, which is harmless: at most 4 bits are still
    // pending when the next 8 arrive.
    bits = (bits << 8) | c;
    nbits += 8;
    while (nbits >= 6) {
      nbits -= 6;
      out.push_back(kAlphabet[(bits >> nbits) & 0x3F]);
    }
  }
  // Two or four bits can be left over. They are shifted up so that the unused low bits are zero,
  // which the parser under test insists on.
  if (nbits > 0) out.push_back(kAlphabet[(bits << (6 - nbits)) & 0x3F]);
  return out;
}

// The first and last segments are fixed text, since the parser reads only the middle one and does
// not verify a signature.
std::string jwt(const nlohmann::ordered_json& payload) {
  return "eyJhbGciOiJub25lIn0." + base64url(payload.dump()) + ".c2ln";
}

TEST(ChatGptOauthClaimsTest, ParsesPayloadSegmentOnly) {
  const std::string claims = R"({"chatgpt_account_id":"acct-1"})";
  struct Case {
    std::string token;
    std::optional<std::string> account;
  };
  const Case cases[] = {
      {"h." + base64url(claims) + ".sig", "acct-1"},
      {"h." + base64url(claims), "acct-1"},                // a.b: the claims of b
      {base64url(claims), std::nullopt},                   // no "."
      {"h." + base64url(claims) + "=.sig", std::nullopt},  // padding refused
      {"h.e30.sig", std::nullopt},                         // "{}": parses, no account id
      {"h.!!!.sig", std::nullopt},
      {"h." + base64url("not json") + ".sig", std::nullopt},
      {"h." + base64url(R"({"chatgpt_account_id":5})") + ".sig", std::nullopt},
      // "e30" is "{}"; "e31" decodes the same bytes but leaves non-zero low bits.
      {"h.e31.sig", std::nullopt},
  };
  // A failed parse and a missing claim both leave account empty here, so this loop cannot tell
  // them apart. The two checks after it do so for e30 and e31.
  for (const auto& c : cases) {
    auto parsed = parse_jwt_claims(c.token);
    std::optional<std::string> account;
    if (parsed) account = extract_account_id_from_claims(*parsed);
    EXPECT_EQ(account, c.account) << c.token;
  }
  EXPECT_TRUE(parse_jwt_claims("h.e30.sig").has_value());
  EXPECT_FALSE(parse_jwt_claims("h.e31.sig").has_value());
}

TEST(ChatGptOauthClaimsTest, AccountIdPrecedence) {
  const std::string auth(kOpenAiAuthClaim);
  struct Case {
    nlohmann::ordered_json payload;
    std::optional<std::string> account;
  };
  // The order is the top-level claim, then the nested one, then the first organization. A nested
  // object without an account id does not stop the search: the third case falls through to org-1,
  // not org-2.
  const Case cases[] = {
      {{{"chatgpt_account_id", "top"},
        {auth, {{"chatgpt_account_id", "nested"}}},
        {"organizations", {{{"id", "org"}}}}},
       "top"},
      {{{auth, {{"chatgpt_account_id", "nested"}}}, {"organizations", {{{"id", "org"}}}}},
       "nested"},
      {{{auth, {{"other", 1}}}, {"organizations", {{{"id", "org-1"}}, {{"id", "org-2"}}}}},
       "org-1"},
      {{{"organizations", nlohmann::ordered_json::array()}}, std::nullopt},
      {{{"sub", "user"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto claims = parse_jwt_claims(jwt(c.payload));
    ASSERT_TRUE(claims) << c.payload.dump();
    EXPECT_EQ(extract_account_id_from_claims(*claims), c.account) << c.payload.dump();
  }
}

class ChatGptSessionTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000'000;

  // The provider row satisfies the foreign key of the session rows, and the token endpoint points
  // at the local server so that a refresh stays on this machine.
  void SetUp() override {
    auto conn = database_.connect();
    ASSERT_TRUE(
        conn.execute("INSERT INTO providers (id, type, name, api_key, base_url) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     "gpt", "chatgpt", "ChatGPT", "", "https://chatgpt.com/backend-api/codex"));
    config_.db_path = database_.path();
    config_.token_endpoint = server_.base_url() + "/oauth/token";
    config_.client_id = "app_test";
    config_.now_ms = [] { return kNow; };
  }

  void store(ProviderOauthSession session) {
    auto conn = database_.connect();
    ASSERT_TRUE(projects::upsert_provider_oauth_session(conn, session));
  }

  // Reads through a new connection, so it sees what was really written to the database. A missing
  // row or an error makes value() throw, which fails the test.
  ProviderOauthSession stored() {
    auto conn = database_.connect();
    return projects::get_provider_oauth_session(conn, "gpt").value().value();
  }

  static MockResponse token_json(const nlohmann::ordered_json& body) {
    return MockResponse::text(200, body.dump(), "application/json");
  }

  korvane::testing::TestDatabase database_;
  MockProviderServer server_;
  ChatGptOauthConfig config_;
};

// Leaving out the config falls back to the process-wide store, which is not set here; a config
// without a database path gives the same error. None of these calls may reach the token server.
TEST_F(ChatGptSessionTest, UnconfiguredStoreAndMissingSession) {
  EXPECT_EQ(ensure_chatgpt_session("gpt").error(), "ChatGPT OAuth store is not configured");
  ChatGptOauthConfig unset = config_;
  unset.db_path.reset();
  EXPECT_EQ(ensure_chatgpt_session("gpt", unset).error(), "ChatGPT OAuth store is not configured");
  EXPECT_EQ(ensure_chatgpt_session("gpt", config_).error(), "ChatGPT OAuth session not found");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ChatGptSessionTest, RenewsOnlyWithinThirtySecondsOfExpiry) {
  // With 30,001 ms left the session is returned untouched; with 30,000 ms left, in the second
  // half, it is renewed. The limit itself therefore counts as too close.
  store({"gpt", "r-old", "a-old", kNow + 30'001, "acct-old"});
  auto fresh = ensure_chatgpt_session("gpt", config_);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->access_token, "a-old");
  EXPECT_EQ(server_.request_count(), 0u);

  store({"gpt", "r-old", "a-old", kNow + 30'000, "acct-old"});
  server_.push(token_json({{"access_token", "a-new"}, {"refresh_token", "r-new"}}));
  auto renewed = ensure_chatgpt_session("gpt", config_);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->access_token, "a-new");
  EXPECT_EQ(renewed->refresh_token, "r-new");
  EXPECT_EQ(renewed->expires_at, kNow + 3'600'000);  // no expires_in: one hour
  EXPECT_EQ(renewed->account_id, "acct-old");        // no claims: the stored account stays
  EXPECT_EQ(server_.request_count(), 1u);

  // The renewed values must be in the database as well as in the result, or the next caller would
  // present the old refresh token again.
  const auto row = stored();
  EXPECT_EQ(row.access_token, "a-new");
  EXPECT_EQ(row.refresh_token, "r-new");
  EXPECT_EQ(row.expires_at, kNow + 3'600'000);
}

TEST_F(ChatGptSessionTest, RefreshRequestIsAFormPost) {
  // The token contains characters with a meaning in form bodies. They must arrive percent-encoded,
  // with the space as %20 and not as a plus sign.
  store({"gpt", "r/1+2 x", "a", 0, std::nullopt});
  server_.push(token_json({{"access_token", "a2"}, {"refresh_token", "r2"}, {"expires_in", 60}}));
  auto renewed = ensure_chatgpt_session("gpt", config_);
  ASSERT_TRUE(renewed) << renewed.error();
  // expires_in is in seconds and the stored expiry in milliseconds, so 60 becomes kNow + 60,000.
  EXPECT_EQ(renewed->expires_at, kNow + 60'000);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/oauth/token");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body,
            "grant_type=refresh_token&refresh_token=r%2F1%2B2%20x&client_id=app_test");
}

TEST_F(ChatGptSessionTest, AccountIdFromNewTokens) {
  const std::string auth(kOpenAiAuthClaim);
  const std::string nested = jwt({{auth, {{"chatgpt_account_id", "from-id-token"}}}});
  const std::string empty = jwt({{"sub", "u"}});
  const std::string from_access = jwt({{"chatgpt_account_id", "from-access"}});
  struct Case {
    std::optional<std::string> id_token;
    std::string access_token;
    std::optional<std::string> expected;
  };
  // The id token is asked first, then the access token, and the stored account is the last resort.
  // A token that cannot be parsed, such as "garbage" or "opaque", is passed over and does not fail
  // the renewal.
  const Case cases[] = {
      {nested, from_access, "from-id-token"},
      {empty, from_access, "from-access"},
      {std::nullopt, from_access, "from-access"},
      {empty, "opaque", "stored"},
      {"garbage", "opaque", "stored"},
  };
  for (const auto& c : cases) {
    // Each pass must reset the row. The previous renewal left an expiry one hour ahead, which
    // would stop the next refresh and leave its queued response unused.
    store({"gpt", "r", "a", 0, "stored"});
    nlohmann::ordered_json body = {{"access_token", c.access_token}, {"refresh_token", "r2"}};
    if (c.id_token) body["id_token"] = *c.id_token;
    server_.push(token_json(body));
    auto renewed = ensure_chatgpt_session("gpt", config_);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(renewed->account_id, c.expected);
    EXPECT_EQ(stored().account_id, c.expected);
  }
}

TEST_F(ChatGptSessionTest, FailedRefreshLeavesTheRowAlone) {
  // An expiry equal to kNow leaves 0 ms, so each case attempts a refresh.
  const ProviderOauthSession original{"gpt", "r", "a", kNow, "acct"};
  struct Case {
    MockResponse response;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({MockResponse::text(400, "{\"error\":\"invalid_grant\"}", "application/json"),
                   "Token refresh failed: HTTP 400 Bad Request: {\"error\":\"invalid_grant\"}"});
  // 599 has no standard reason phrase, so the message carries the number alone.
  cases.push_back(
      {MockResponse::text(599, "odd", "text/plain"), "Token refresh failed: HTTP 599: odd"});
  // Both tokens are required in the response. The column is the end of the object:
  // {"access_token":"a2"} is 21 characters long, and the refresh_token form below is 22.
  cases.push_back({token_json({{"access_token", "a2"}}),
                   "error decoding response body: missing field `refresh_token` at line 1 "
                   "column 21"});
  cases.push_back({token_json({{"refresh_token", "r2"}}),
                   "error decoding response body: missing field `access_token` at line 1 "
                   "column 22"});
  MockResponse cut;
  // The connection closes before any response headers, which covers a transport failure as opposed
  // to an HTTP status.
  cut.close_before_headers = true;
  cases.push_back({cut, "Empty reply from server"});  // the platform client's text, once
  for (auto& c : cases) {
    store(original);
    server_.push(std::move(c.response));
    auto result = ensure_chatgpt_session("gpt", config_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The old refresh token must survive a failed attempt, so that a later call can try again with
    // it.
    const auto row = stored();
    EXPECT_EQ(row.access_token, "a");
    EXPECT_EQ(row.refresh_token, "r");
    EXPECT_EQ(row.expires_at, kNow);
  }
}

TEST_F(ChatGptSessionTest, ConcurrentCallersRenewOnce) {
  store({"gpt", "r", "a", 0, std::nullopt});
  // One response serves all four callers. Those that did not do the refresh have to pick up the
  // renewed row.
  server_.push(token_json({{"access_token", "a2"}, {"refresh_token", "r2"}}));
  // The vector gets its full size before the threads start, so its elements do not move and each
  // thread writes to its own without a lock.
  std::vector<std::string> tokens(4);
  std::vector<std::thread> threads;
  for (auto& token : tokens) {
    // token is itself a reference, so the capture binds to the vector element and stays valid
    // after the loop moves on.
    threads.emplace_back([&] {
      auto session = ensure_chatgpt_session("gpt", config_);
      // Storing the error text in place of a token makes a failure readable in the comparison
      // below.
      token = session ? session->access_token : session.error();
    });
  }
  // The joins must come first: until a thread has finished, reading its element would be a data
  // race.
  for (auto& t : threads) t.join();
  for (const auto& token : tokens) EXPECT_EQ(token, "a2");
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace korvane::settings::providers
