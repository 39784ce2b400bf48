#include "http_client/curl_http_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mock_provider.hpp"

namespace quorl::http_client {
namespace {

using korvane::test_support::BodyFraming;
using korvane::test_support::MockProviderServer;
using korvane::test_support::MockResponse;

Request post(const MockProviderServer& server, std::string body = "{\"q\":1}") {
  Request r;
  r.method = "POST";
  r.url = server.base_url() + "/v1/chat/completions";
  r.headers.append("Authorization", "Bearer k");
  r.headers.append("X-Trace", "t1");
  r.body = std::move(body);
  return r;
}

struct BodyRead {
  std::vector<std::string> pieces;
  std::optional<std::string> error;
};

BodyRead read_all(ByteStream& body, std::stop_token stop = {}) {
  BodyRead out;
  while (auto piece = body.next(stop)) {
    if (!*piece) {
      out.error = piece->error().to_string();
      EXPECT_FALSE(body.next(stop).has_value()) << "an error item ends the body";
      break;
    }
    EXPECT_FALSE((*piece)->empty());
    out.pieces.push_back(**piece);
  }
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

TEST(CurlHttpClient, SendsTheRequestAsGiven) {
  MockProviderServer server({MockResponse::text(200, "ok")});
  std::string big(300 * 1024, 'x');
  auto response = CurlHttpClient().send_streaming(post(server, big), {});
  ASSERT_TRUE(response) << response.error().to_string();
  read_all(*response->body);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, big);
  // libcurl adds only Host and Content-Length: no Accept, no Content-Type, no Expect.
  EXPECT_EQ(requests[0].header_names(),
            (std::vector<std::string>{"host", "authorization", "x-trace", "content-length"}));
  EXPECT_EQ(requests[0].header("x-trace"), "t1");
}

TEST(CurlHttpClient, StreamsEverySuccessBodyWhateverItsFraming) {
  struct Case {
    const char* name;
    int status;
    BodyFraming framing;
  };
  const Case cases[] = {{"chunked", 200, BodyFraming::kChunked},
                        {"length", 200, BodyFraming::kContentLength},
                        {"close", 200, BodyFraming::kClose},
                        {"created", 201, BodyFraming::kChunked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockResponse r;
    r.status = c.status;
    r.framing = c.framing;
    r.headers = {{"Content-Type", "text/event-stream"}, {"X-Request-Id", "r1"}};
    r.body = {{"data: a\n\n", {}}, {"data: b\n\n", std::chrono::milliseconds(20)}};
    MockProviderServer server({r});
    auto response = CurlHttpClient().send_streaming(post(server), {});
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->version, "HTTP/1.1");
    EXPECT_EQ(response->headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(response->headers.get("x-request-id"), "r1");
    auto body = read_all(*response->body);
    EXPECT_EQ(body.error, std::nullopt);
    EXPECT_EQ(joined(body.pieces), "data: a\n\ndata: b\n\n");
  }
}

TEST(CurlHttpClient, NoContentHasAnEmptyBody) {
  MockResponse r;
  r.status = 204;
  r.framing = BodyFraming::kContentLength;
  MockProviderServer server({r});
  auto response = CurlHttpClient().send_streaming(post(server), {});
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(response->body->next({}), std::nullopt);
}

TEST(CurlHttpClient, AFailureStatusCarriesTheWholeBody) {
  MockResponse r = MockResponse::text(404, "");
  r.body = {{"no", {}}, {"pe", std::chrono::milliseconds(10)}};
  r.framing = BodyFraming::kChunked;
  MockProviderServer server({r});
  auto response = CurlHttpClient().send_streaming(post(server), {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(), "Invalid status code 404 Not Found with message: nope");
}

TEST(CurlHttpClient, AFailureStatusWithAnUnreadableBodyHasAnEmptyMessage) {
  MockResponse r = MockResponse::text(500, "partial");
  r.cut = true;
  MockProviderServer server({r});
  auto response = CurlHttpClient().send_streaming(post(server), {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(),
            "Invalid status code 500 Internal Server Error with message: ");
}

TEST(CurlHttpClient, TransportFailuresAreClientErrors) {
  std::uint16_t closed_port;
  {
    MockProviderServer gone;
    closed_port = gone.port();
  }
  Request refused;
  refused.method = "POST";
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
  auto response = CurlHttpClient().send_streaming(refused, {});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().to_string().starts_with("Http client error: "))
      << response.error().to_string();

  MockResponse hung_up;
  hung_up.close_before_headers = true;
  MockProviderServer server({hung_up});
  response = CurlHttpClient().send_streaming(post(server), {});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().to_string().starts_with("Http client error: "))
      << response.error().to_string();
}

TEST(CurlHttpClient, ACutBodyEndsWithAClientError) {
  for (auto framing : {BodyFraming::kChunked, BodyFraming::kContentLength}) {
    MockResponse r = MockResponse::event_stream({"data: a\n\n"});
    r.framing = framing;
    r.cut = true;
    MockProviderServer server({r});
    auto response = CurlHttpClient().send_streaming(post(server), {});
    ASSERT_TRUE(response) << response.error().to_string();
    auto body = read_all(*response->body);
    EXPECT_EQ(joined(body.pieces), "data: a\n\n");
    ASSERT_TRUE(body.error);
    EXPECT_TRUE(body.error->starts_with("Http client error: ")) << *body.error;
  }
}

// A stop request wakes a call blocked before the headers and one blocked inside the body.
TEST(CurlHttpClient, AStopRequestEndsABlockedCall) {
  MockResponse stall_head;
  stall_head.delay_before_headers = std::chrono::hours(1);
  MockResponse stall_body = MockResponse::event_stream({"data: a\n\n"});
  stall_body.hang = true;
  MockProviderServer server({stall_head, stall_body});
  CurlHttpClient client;

  std::stop_source head_stop;
  server.on_request([&](const auto& all) {
    if (all.size() == 1) head_stop.request_stop();
  });
  auto response = client.send_streaming(post(server), head_stop.get_token());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(), "Http client error: operation aborted");

  server.on_request({});
  response = client.send_streaming(post(server), {});
  ASSERT_TRUE(response) << response.error().to_string();
  std::stop_source body_stop;
  auto first = response->body->next(body_stop.get_token());
  ASSERT_TRUE(first && *first);
  std::thread stopper([&] { body_stop.request_stop(); });
  auto body = read_all(*response->body, body_stop.get_token());
  stopper.join();
  EXPECT_EQ(body.error, "Http client error: operation aborted");
}

}  // namespace
}  // namespace quorl::http_client
