// The blocking page GET against a loopback server: redirects, schemes, the body cap, failures.
#include "http_client/page_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_client/encoding.hpp"
#include "page_server.hpp"

namespace quorl::http_client {
namespace {

using korvane::test_support::closed_port;
using korvane::test_support::PageServer;

// The build result is dereferenced without a check, so the options passed here must be ones that
// build accepts. The default cap of 1024 bytes is larger than every body served in these tests but
// that of /big, which is requested with a cap of its own.
PageClient client(long max_redirects = 5, std::size_t cap = 1024,
                  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(30)) {
  PageClientOptions options;
  options.user_agent = "page-test/1";
  options.timeout = timeout;
  options.max_redirects = max_redirects;
  options.body_cap = cap;
  return *PageClient::build(options);
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" is the page.
void add_hops(PageServer& server) {
  // The number in the path is the count of redirects still to come, so /hop/5 costs six requests:
  // five redirects and then the page.
  server.routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("landed", "text/plain");
      return;
    }
    res.status = 302;
    res.set_header("Location", "/hop/" + std::to_string(n - 1));
    // The redirects carry a body of their own so that the test can tell whether only the last
    // response's body reaches the caller.
    res.set_content("redirect body that must not show", "text/plain");
  });
}

TEST(PageClient, FollowsRedirectsUpToTheCapAndRefusesOneMore) {
  PageServer server;
  add_hops(server);
  server.start();

  auto five = client(5).get(server.url("/hop/5"), {}, {});
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->status.code, 200);
  EXPECT_EQ(five->body, "landed");
  // The url in the result is the address that finally answered, not the one asked for.
  EXPECT_EQ(five->url, server.url("/hop/0"));
  EXPECT_EQ(five->headers.get("content-type"), "text/plain");

  auto six = client(5).get(server.url("/hop/6"), {}, {});
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, PageError::Kind::kRedirect);
  EXPECT_EQ(six.error().message, "Maximum (5) redirects followed");
  // Both chains cost six requests: /hop/5 down to /hop/0, then /hop/6 down to /hop/1, whose
  // redirect is the sixth and is refused before /hop/0 is asked for.
  EXPECT_EQ(server.requests().size(), 6u + 6u);
}

TEST(PageClient, RedirectsToOtherSchemesAreRefused) {
  PageServer server;
  server.routes().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "file:///etc/passwd");
  });
  server.routes().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "ftp://127.0.0.1/x");
  });
  server.start();
  for (const char* path : {"/to-file", "/to-ftp"}) {
    auto response = client().get(server.url(path), {}, {});
    ASSERT_FALSE(response) << path;
    EXPECT_EQ(response.error().kind, PageError::Kind::kRedirect) << path;
  }
  auto direct = client().get("file:///etc/passwd", {}, {});
  ASSERT_FALSE(direct);
  // No redirect is involved here, so the exact kind is left open; only a failure while reading a
  // body is ruled out.
  EXPECT_NE(direct.error().kind, PageError::Kind::kBody);
}

TEST(PageClient, KeepsTheBodyUpToTheCapAndStopsOnceItIsPassed) {
  PageServer server;
  const std::string big(100'000, 'x');
  server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<h1>gone</h1>", "text/html");
  });
  server.start();

  auto capped = client(5, 1000).get(server.url("/big"), {}, {});
  // Passing the cap is not an error: the call succeeds with the body cut to exactly 1000 bytes,
  // and body_size tells how much had arrived.
  ASSERT_TRUE(capped) << capped.error().message;
  EXPECT_EQ(capped->body, std::string(1000, 'x'));
  // Reading ends with the piece that passed the cap; libcurl hands over at most 16 KiB at once.
  EXPECT_GT(capped->body_size, 1000u);
  // At worst 1000 bytes are already held when one more full piece of 16,384 comes in, 17,384 in
  // all. That is far below the 100,000 on offer, so the transfer was really cut short.
  EXPECT_LE(capped->body_size, 1000u + 16'384u);

  auto missing = client().get(server.url("/missing"), {}, {});
  // A 404 comes back as a response with its body, not as an error; a caller that wants a failure
  // text builds it with status_error_text.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status.to_string(), "404 Not Found");
  EXPECT_EQ(missing->body, "<h1>gone</h1>");
  EXPECT_EQ(status_error_text(missing->status, missing->url),
            "HTTP status client error (404 Not Found) for url (" + server.url("/missing") + ")");
  EXPECT_EQ(status_error_text(StatusCode{503}, "http://h/"),
            "HTTP status server error (503 Service Unavailable) for url (http://h/)");
}

TEST(PageClient, SendsTheUserAgentAndTheGivenHeaders) {
  PageServer server;
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  HeaderMap headers;
  headers.append("accept-language", "en-US,en;q=0.9");
  ASSERT_TRUE(client().get(server.url("/"), headers, {}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers.find("User-Agent")->second, "page-test/1");
  EXPECT_EQ(requests[0].headers.find("Accept-Language")->second, "en-US,en;q=0.9");
}

TEST(PageClient, RefusedConnectionAndDeadlineAreTransient) {
  auto refused = client().get("http://127.0.0.1:" + std::to_string(closed_port()) + "/", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PageError::Kind::kConnect);
  EXPECT_TRUE(refused.error().is_transient());

  PageServer server;
  server.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    res.set_content("late", "text/plain");
  });
  server.start();
  // The handler sleeps for 2 s before it answers, so a 100 ms limit runs out while the client
  // still waits for the response.
  auto late = client(5, 1024, std::chrono::milliseconds(100)).get(server.url("/slow"), {}, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, PageError::Kind::kTimeout) << late.error().message;
  EXPECT_TRUE(late.error().is_transient());
}

TEST(PageClient, StopRequestEndsTheWait) {
  PageServer server;
  server.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    res.set_content("late", "text/plain");
  });
  server.start();
  std::stop_source stop;
  // The stop is requested before get is called, so the outcome does not depend on the timing of
  // two threads.
  stop.request_stop();
  auto aborted = client().get(server.url("/slow"), {}, stop.get_token());
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message, "operation aborted");
  // Unlike a timeout, an abort is not transient, so code that repeats transient failures does not
  // repeat a call that was stopped on purpose.
  EXPECT_FALSE(aborted.error().is_transient());
}

TEST(Encoding, UrlSafeBase64) {
  // The last two groups end in "_" and "-", which stand for 63 and 62 in this alphabet; they give
  // "g/?" and "q=>".
  EXPECT_EQ(decode_base64url("aHR0cHM6Ly9leGFtcGxlLm9yZy8_cT0-"), "https://example.org/?q=>");
  EXPECT_EQ(decode_base64url(""), "");
  EXPECT_FALSE(decode_base64url("YQ=="));  // padding
  // Two characters hold 12 bits and one byte takes 8. "R" is 17, or 010001, so the four bits left
  // over are 0001 and not zero.
  EXPECT_FALSE(decode_base64url("YR"));    // leftover bits
  EXPECT_FALSE(decode_base64url("Y"));     // cannot end a byte
  EXPECT_FALSE(decode_base64url("a+b/"));  // the standard alphabet's characters
}

}  // namespace
}  // namespace quorl::http_client
