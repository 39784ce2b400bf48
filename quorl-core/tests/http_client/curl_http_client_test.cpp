#include "http_client/curl_http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "connect_proxy.hpp"
#include "http_client/curl_init.hpp"
#include "http_client/curl_transfer.hpp"
#include "mock_provider.hpp"
#include "plain_answer_server.hpp"

namespace quorl::http_client {
namespace {

using korvane::test_support::BodyFraming;
using korvane::test_support::ConnectProxy;
using korvane::test_support::MockProviderServer;
using korvane::test_support::MockResponse;
using korvane::test_support::PlainAnswerServer;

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
  MockProviderServer server({stall_head, stall_body, MockResponse::text(200, "after")});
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

  // The client's next request runs on the same handles: no stale wake-up aborts it, and the
  // connection left mid-answer is not reused.
  response = client.send_streaming(post(server), {});
  ASSERT_TRUE(response) << response.error().to_string();
  body = read_all(*response->body);
  EXPECT_EQ(body.error, std::nullopt);
  EXPECT_EQ(joined(body.pieces), "after");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].connection, requests[1].connection);
  EXPECT_EQ(client.connection_caches(), 1u);
}

// A server that keeps the connection but sends nothing fails the request after the idle limit,
// before the head and between two pieces of the body; bytes that keep coming keep it alive.
TEST(CurlHttpClient, ASilentServerFailsAfterTheIdleLimit) {
  const std::chrono::milliseconds limit(1500);
  MockResponse stall_head;
  stall_head.delay_before_headers = std::chrono::hours(1);
  MockResponse stall_body = MockResponse::event_stream({"data: a\n\n"});
  stall_body.hang = true;
  MockResponse trickle = MockResponse::event_stream({});
  for (int i = 0; i < 8; ++i) trickle.body.push_back({": keep-alive\n\n", limit / 5});
  MockProviderServer server({stall_head, stall_body, trickle});
  CurlHttpClient client(limit);

  auto response = client.send_streaming(post(server), {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(),
            "Http client error: no response from the server for 1500 ms");

  response = client.send_streaming(post(server), {});
  ASSERT_TRUE(response) << response.error().to_string();
  auto body = read_all(*response->body);
  EXPECT_EQ(joined(body.pieces), "data: a\n\n");
  EXPECT_EQ(body.error, "Http client error: no data received from the server for 1500 ms");

  response = client.send_streaming(post(server), {});
  ASSERT_TRUE(response) << response.error().to_string();
  body = read_all(*response->body);
  EXPECT_FALSE(body.error) << *body.error;
  EXPECT_EQ(joined(body.pieces).size(), 8 * std::string(": keep-alive\n\n").size());
}

TEST(CurlHttpClient, TheDefaultIdleLimitIsFiveMinutesAndSettable) {
  EXPECT_EQ(default_idle_timeout(), std::chrono::seconds(300));
  set_default_idle_timeout(std::chrono::milliseconds(1500));
  EXPECT_EQ(default_idle_timeout(), std::chrono::milliseconds(1500));
  MockResponse stall_head;
  stall_head.delay_before_headers = std::chrono::hours(1);
  MockProviderServer server({stall_head});
  auto response = CurlHttpClient().send_streaming(post(server), {});
  set_default_idle_timeout(kDefaultIdleTimeout);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(),
            "Http client error: no response from the server for 1500 ms");
}

// An https:// address of a server that speaks plain http fails its TLS handshake: whether the
// server never answers the hello (the mock reads on, waiting for a request's end) or answers it
// with a plain-http page. The failure says so and names the address, but not the path or the
// query, which may carry a key; the idle limit, far longer here, plays no part.
TEST(CurlHttpClient, AnHttpsAddressOfAPlainServerFailsItsHandshake) {
  MockProviderServer silent;
  PlainAnswerServer answering;
  for (const std::uint16_t port : {silent.port(), answering.port()}) {
    const std::string address = "https://127.0.0.1:" + std::to_string(port);
    Request request;
    request.method = "POST";
    request.url = address + "/v1/chat/completions?key=secret";
    request.body = "{}";
    auto response = CurlHttpClient(std::chrono::minutes(10), std::chrono::milliseconds(500))
                        .send_streaming(request, {});
    ASSERT_FALSE(response) << port;
    const auto* failure = response.error().get<Error::Instance>();
    ASSERT_NE(failure, nullptr) << response.error().debug();
    EXPECT_TRUE(failure->handshake) << failure->message;
    EXPECT_FALSE(failure->lasting);
    EXPECT_TRUE(failure->message.starts_with(
        address +
        ": TLS handshake failed (the server may speak plain http; an http:// address "
        "may be what is meant): "))
        << failure->message;
    EXPECT_EQ(failure->message.find("secret"), std::string::npos) << failure->message;
    EXPECT_EQ(failure->message.find("/v1"), std::string::npos) << failure->message;
  }
  // The silent one held the hello until the connect limit ended it.
  EXPECT_EQ(silent.request_count(), 0u);
  EXPECT_EQ(answering.answered(), 1u);
}

// Until the connection (TLS included) is made only the connect limit counts: a handshake that
// hangs is no idle response, however short the idle limit.
TEST(CurlHttpClient, TheIdleLimitStartsOnceConnected) {
  MockProviderServer silent;
  Request request;
  request.method = "POST";
  request.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/v1";
  request.body = "{}";
  auto response = CurlHttpClient(std::chrono::milliseconds(100), std::chrono::milliseconds(1500))
                      .send_streaming(request, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string(),
            "Http client error: https://127.0.0.1:" + std::to_string(silent.port()) +
                ": TLS handshake failed (the server may speak plain http; an http:// address may "
                "be what is meant): no answer within 1500 ms");
}

// A refused connection is no handshake: libcurl's words, which name the port, stay.
TEST(CurlHttpClient, ARefusedConnectionIsNoHandshakeFailure) {
  std::uint16_t closed_port;
  {
    MockProviderServer gone;
    closed_port = gone.port();
  }
  for (const char* scheme : {"http", "https"}) {
    Request refused;
    refused.method = "POST";
    refused.url = std::string(scheme) + "://127.0.0.1:" + std::to_string(closed_port) + "/v1";
    auto response = CurlHttpClient().send_streaming(refused, {});
    ASSERT_FALSE(response);
    const auto* failure = response.error().get<Error::Instance>();
    ASSERT_NE(failure, nullptr) << response.error().debug();
    EXPECT_FALSE(failure->handshake) << scheme;
    EXPECT_NE(failure->message.find("port " + std::to_string(closed_port)), std::string::npos)
        << failure->message;
  }
}

TEST(CurlHttpClient, TheDefaultConnectLimitIsTwentySecondsAndSettable) {
  EXPECT_EQ(default_connect_timeout(), std::chrono::seconds(20));
  set_default_connect_timeout(std::chrono::milliseconds(700));
  EXPECT_EQ(default_connect_timeout(), std::chrono::milliseconds(700));
  MockProviderServer silent;
  Request request;
  request.method = "POST";
  request.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/v1";
  auto response = CurlHttpClient().send_streaming(request, {});
  set_default_connect_timeout(kDefaultConnectTimeout);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().to_string().ends_with(": no answer within 700 ms"))
      << response.error().to_string();
}

// Through a tunnelling proxy the proxy's own "200 Connection established" must not be taken for
// the answer. The tunnel leads to a server that hangs up on TLS, so the handshake behind it
// fails: the call must report that, not hand back the proxy's reply as a response.
TEST(CurlHttpClient, AProxyTunnelsReplyIsNotTheResponse) {
  ConnectProxy proxy;
  const std::string target = "127.0.0.1:" + std::to_string(proxy.port());
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  Request request;
  request.method = "POST";
  request.url = "https://" + target + "/v1/chat/completions";
  request.body = "{}";
  auto response = CurlHttpClient().send_streaming(request, {});
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{target});
  ASSERT_FALSE(response) << "status " << response->status << ", content type "
                         << response->headers.get("content-type").value_or("(none)");
  EXPECT_TRUE(response.error().to_string().starts_with("Http client error: "))
      << response.error().to_string();
}

// Sequential transfers of one client reuse their connection; transfers running at the same time
// on two threads each have a connection cache of their own.
TEST(CurlHttpClient, ConnectionCachesAreReusedButNeverSharedBetweenRunningTransfers) {
  MockProviderServer server({MockResponse::text(200, "one"), MockResponse::text(200, "two"),
                             MockResponse::text(200, "three"), MockResponse::text(200, "four")});
  CurlHttpClient client;
  for (int i = 0; i < 2; ++i) {
    auto response = client.send_streaming(post(server), {});
    ASSERT_TRUE(response) << response.error().to_string();
    read_all(*response->body);
  }
  EXPECT_EQ(client.connection_caches(), 1u);

  auto held = client.send_streaming(post(server), {});
  ASSERT_TRUE(held) << held.error().to_string();
  std::thread other([&] {
    auto response = client.send_streaming(post(server), {});
    ASSERT_TRUE(response) << response.error().to_string();
    read_all(*response->body);
  });
  other.join();
  read_all(*held->body);
  EXPECT_EQ(client.connection_caches(), 2u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].connection, requests[0].connection);
  EXPECT_NE(requests[3].connection, requests[2].connection);
}

// The sockets a share's connections stand on are known to it while they live, so each wait can
// ask them for quick ACKs; a reused connection adds none and a closed one leaves.
TEST(CurlTransfer, ShareKnowsTheTcpSocketsOfItsLiveConnections) {
  MockProviderServer server({MockResponse::text(200, "one"), MockResponse::text(200, "two")});
  auto pool = std::make_shared<detail::SharePool>();
  std::vector<int> local_ports;
  for (int i = 0; i < 2; ++i) {
    detail::Transfer transfer(pool, post(server));
    ASSERT_TRUE(transfer.pump({}, [] { return false; }));
    ASSERT_FALSE(transfer.failed()) << transfer.error_text();
  }
  auto share = pool->take();
  ASSERT_EQ(share->tcp_sockets.size(), 1u);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(share->tcp_sockets[0], reinterpret_cast<sockaddr*>(&local), &length), 0);
  sockaddr_in peer{};
  length = sizeof peer;
  ASSERT_EQ(::getpeername(share->tcp_sockets[0], reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(std::to_string(ntohs(peer.sin_port)),
            server.base_url().substr(server.base_url().rfind(':') + 1));
  EXPECT_EQ(server.connection_count(), 1u);

  // The same share opens a second connection; when the server's answer ends it, libcurl closes
  // the socket through the share, which forgets it.
  MockResponse bye = MockResponse::text(200, "bye");
  bye.framing = BodyFraming::kClose;
  MockProviderServer closing({bye});
  pool->give_back(std::move(share));
  share = pool->take();
  ASSERT_EQ(share->tcp_sockets.size(), 1u);
  pool->give_back(std::move(share));
  {
    detail::Transfer transfer(pool, post(closing));
    ASSERT_TRUE(transfer.pump({}, [] { return false; }));
    ASSERT_FALSE(transfer.failed()) << transfer.error_text();
  }
  share = pool->take();
  EXPECT_EQ(share->tcp_sockets.size(), 1u);  // the first server's connection only
}

// Consecutive transfers of a pool run on one easy handle; each starts from libcurl's defaults,
// so nothing one request asked for (method, body, headers, user agent, redirects) reaches the next.
TEST(CurlTransfer, AReusedHandleKeepsNothingOfTheRequestBefore) {
  MockResponse moved = MockResponse::text(302, "");
  moved.headers = {{"Location", "/elsewhere"}};
  MockProviderServer server(
      {MockResponse::text(200, "put"), moved, MockResponse::text(200, "post")});
  auto pool = std::make_shared<detail::SharePool>();
  struct Step {
    const char* name;
    std::string method;
    std::string body;
    bool with_options;
    std::uint16_t status;
  };
  const std::vector<Step> steps = {{"a put with every option", "PUT", "abc", true, 200},
                                   {"a bare get", "GET", "", false, 302},
                                   {"a post without headers", "POST", "xyz", false, 200}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Request request;
    request.method = step.method;
    request.url = server.base_url() + "/v1";
    request.body = step.body;
    detail::TransferOptions options;
    if (step.with_options) {
      request.headers.append("X-Once", "1");
      request.headers.append("Accept", "text/plain");
      options.user_agent = "probe/1";
      options.max_redirects = 3;
      options.timeout = std::chrono::seconds(30);
    }
    detail::Transfer transfer(pool, request, options);
    ASSERT_TRUE(transfer.pump({}, [] { return false; }));
    ASSERT_FALSE(transfer.failed()) << transfer.error_text();
    EXPECT_EQ(transfer.status(), step.status);
    EXPECT_EQ(transfer.effective_url(), server.base_url() + "/v1");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);  // the redirect was not followed
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_EQ(requests[0].header_names(),
            (std::vector<std::string>{"host", "user-agent", "x-once", "accept", "content-length"}));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header_names(), (std::vector<std::string>{"host"}));
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].body, "xyz");
  EXPECT_EQ(requests[2].header_names(), (std::vector<std::string>{"host", "content-length"}));
  for (const auto& request : requests) EXPECT_EQ(request.connection, 0u);
  EXPECT_EQ(pool->created(), 1u);
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// What the client keeps open between requests (the kept-alive connection, the handles' own
// descriptors) is close-on-exec: a command spawned between two turns must not inherit it.
TEST(CurlHttpClient, DescriptorsKeptBetweenRequestsAreClosedOnExec) {
  MockProviderServer server({MockResponse::text(200, "ok")});
  CurlHttpClient client;
  detail::curl_ready();  // the library's own start-up is not the client's
  const std::vector<int> before = open_descriptors();
  {
    auto response = client.send_streaming(post(server), {});
    ASSERT_TRUE(response) << response.error().to_string();
    read_all(*response->body);
  }
  std::vector<int> kept;
  for (int fd : open_descriptors()) {
    if (!std::binary_search(before.begin(), before.end(), fd)) kept.push_back(fd);
  }
  ASSERT_FALSE(kept.empty()) << "the kept-alive connection is open";
  for (int fd : kept) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor, closed since
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
}

// When libcurl could not be initialised a transfer fails at once with the reason, through the
// usual failure path.
TEST(CurlTransfer, WithoutLibcurlFailsWithTheReason) {
  auto pool = std::make_shared<detail::SharePool>(
      tl::unexpected<std::string>("cannot initialise libcurl: Out of memory"));
  EXPECT_EQ(pool->take(), nullptr);
  MockProviderServer server({MockResponse::text(200, "never")});
  detail::Transfer transfer(pool, post(server));
  EXPECT_TRUE(transfer.pump({}, [] { return false; }));
  EXPECT_TRUE(transfer.failed());
  EXPECT_FALSE(transfer.head_done());
  EXPECT_EQ(transfer.result(), CURLE_FAILED_INIT);
  EXPECT_EQ(transfer.error_text(), "cannot initialise libcurl: Out of memory");
  EXPECT_EQ(transfer.effective_url(), "");
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace quorl::http_client
