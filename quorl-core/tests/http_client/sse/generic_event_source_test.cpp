/*
 * Drives the event source against scripted responses, mostly on a clock that moves only when told
 * to. Each call of next() yields an opened connection, an event, a lost event or an error, and
 * nothing once the source has closed. The connection is made inside next(), and so are the
 * back-off wait and the reconnection after a failure, which carries the last event id. The clock
 * is shared between test and source, so waits are compared exactly and cost no real time. The last
 * tests cover which responses are refused and what is reported about their bodies.
 */
#include "http_client/sse/generic_event_source.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "http_client/curl_http_client.hpp"
#include "mock_provider.hpp"

namespace quorl::http_client::sse {
namespace {

using namespace std::chrono_literals;
using korvane::test_support::MockProviderServer;
using korvane::test_support::MockResponse;

// Time that moves only when the source sleeps; records each requested wait.
class FakeTimer final : public Timer {
 public:
  Clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Returns at once with the clock moved to the deadline; a deadline already past leaves the clock
  // where it is. After a stop request it returns false and records no wait.
  bool sleep_until(Clock::time_point deadline, std::stop_token stop) const override {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) return false;
    waits_.push_back(deadline - now_);
    now_ = std::max(now_, deadline);
    return true;
  }
  std::vector<Clock::duration> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  // These are mutable because now() and sleep_until() are const in the interface, yet a sleep has
  // to move the clock. The mutex guards both fields below it.
  mutable std::mutex mutex_;
  mutable Clock::time_point now_{};
  mutable std::vector<Clock::duration> waits_;
};

// Sets neither Accept nor Content-Type, so when the server sees them without a test having added
// them, the source did.
Request request_to(const std::string& url) {
  Request r;
  r.method = "POST";
  r.url = url + "/v1/chat/completions";
  r.headers.append("Authorization", "Bearer k");
  r.body = R"({"stream":true})";
  return r;
}

// Each item in a short form: "open", "message <data> [id]", "error <text>".
std::vector<std::string> drain(GenericEventSource& source, std::size_t limit = 50) {
  std::vector<std::string> out;
  // The limit is what ends the loop for a source that goes on retrying, as one does when its
  // server is gone.
  while (out.size() < limit) {
    auto item = source.next();
    if (!item) {
      out.push_back("end");
      break;
    }
    // The outer optional is empty once the source has closed, the expected inside it holds an item
    // or an error, and the item is a variant; hence the two dereferences below.
    if (!*item) {
      out.push_back("error " + item->error().to_string());
    } else if (std::holds_alternative<Open>(**item)) {
      out.push_back("open");
    } else if (const auto* lost = std::get_if<DecodeError>(&**item)) {
      out.push_back("lost " + lost->message);
    } else {
      const auto& m = std::get<MessageEvent>(**item);
      out.push_back("message " + m.data + (m.id.empty() ? "" : " #" + m.id));
    }
  }
  return out;
}

// Holds the server and the clock for one test. The sources it makes share its timer, so the test
// can read the recorded waits while a source is still in use.
struct Fixture {
  explicit Fixture(std::vector<MockResponse> script) : server(std::move(script)) {}
  GenericEventSource source(Request r) {
    return GenericEventSource(std::make_shared<CurlHttpClient>(), std::move(r), timer);
  }
  GenericEventSource source() { return source(request_to(server.base_url())); }
  MockProviderServer server;
  std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
};

TEST(GenericEventSource, ReconnectsAfterACutFromTheLastEventId) {
  MockResponse first = MockResponse::event_stream({"id: 7\ndata: one\n\n"});
  // A cut body reads as an error and leads to a reconnection, whereas the orderly end of the
  // second response closes the source. That is why the list finishes with "end" and not with a
  // third attempt.
  first.cut = true;
  Fixture f({first, MockResponse::event_stream({"data: two\n\n"})});
  auto source = f.source();
  auto items = drain(source);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], "open");
  EXPECT_EQ(items[1], "message one #7");
  EXPECT_TRUE(items[2].starts_with("error Http client error: ")) << items[2];
  EXPECT_EQ(items[3], "open");
  EXPECT_EQ(items[4], "message two #7");  // the id stays in force
  EXPECT_EQ(items[5], "end");
  EXPECT_EQ(f.timer->waits(), (std::vector<Timer::Clock::duration>{300ms}));

  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // No id had arrived when the first request went out, so the header is left out rather than sent
  // empty.
  EXPECT_EQ(requests[0].header("last-event-id"), std::nullopt);
  EXPECT_EQ(requests[1].header("last-event-id"), "7");
  EXPECT_EQ(requests[1].body, R"({"stream":true})");
  // This compares the order of the names as sent, not just their presence: the id goes between
  // accept and content-type.
  EXPECT_EQ(requests[1].header_names(),
            (std::vector<std::string>{"host", "authorization", "accept", "last-event-id",
                                      "content-type", "content-length"}));
  EXPECT_EQ(requests[1].header("accept"), "text/event-stream");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(source.next(), std::nullopt);
}

// The body is written once: every connection's request shares its bytes, and a reconnection
// after a cut posts the same bytes again.
TEST(GenericEventSource, EveryConnectionPostsTheBodyWrittenOnce) {
  Request request = request_to("http://127.0.0.1:9");
  std::string big = R"({"input":")";
  // The doubled backslash adds the two characters "\" and "n" to the text, not a line break, which
  // would not be allowed inside a JSON string.
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + "\\n";
  big += "\"}";
  request.body = big;
  const char* bytes = request.body.data();
  // The two values stand for a first connection, with no id yet, and for a reconnection.
  for (const auto& id : {std::optional<std::string>(), std::optional<std::string>("7")}) {
    const Request sent = connection_request(request, id);
    // Equal text could come from a copy; an equal address shows that the bytes themselves are
    // shared.
    EXPECT_EQ(sent.body.data(), bytes);
    EXPECT_EQ(sent.body, big);
  }

  MockResponse first = MockResponse::event_stream({"id: 7\ndata: one\n\n"});
  first.cut = true;
  Fixture f({first, MockResponse::event_stream({"data: two\n\n"})});
  // Nothing was sent to the address used above, since connection_request only builds a request.
  // The real one is known only now that the server exists.
  request.url = f.server.base_url() + "/v1/chat/completions";
  auto source = f.source(std::move(request));
  auto items = drain(source);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[4], "message two #7");
  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, big);
  EXPECT_EQ(requests[1].body, big);
}

TEST(GenericEventSource, RefusedResponsesCloseTheSource) {
  MockResponse no_type = MockResponse::event_stream({"data: x\n\n"});
  no_type.headers.clear();
  MockResponse created = MockResponse::event_stream({"data: x\n\n"});
  created.status = 201;
  MockResponse json = MockResponse::text(200, "{}", "application/json");
  struct Case {
    MockResponse response;
    std::string error;
  };
  const Case cases[] = {
      {no_type, "Invalid content type was returned: \"\""},
      {created, "Invalid status code: 201 Created"},
      {json, "Invalid content type was returned: \"application/json\""},
      {MockResponse::text(401, "bad key"),
       "Invalid status code 401 Unauthorized with message: bad key"},
  };
  // These three close the source. A second response stands ready that would show up as "message
  // later" if the source reconnected, and the request count of one confirms that it did not.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].error);
    Fixture f({cases[i].response, MockResponse::event_stream({"data: later\n\n"})});
    auto source = f.source();
    EXPECT_EQ(drain(source), (std::vector<std::string>{"error " + cases[i].error, "end"}));
    EXPECT_EQ(f.server.request_count(), 1u);
  }
  // A failure status is a failed connection, not a refused response: the source tries again.
  Fixture f({cases[3].response, MockResponse::event_stream({"data: later\n\n"})});
  auto source = f.source();
  // The error comes without an "open" before it, as a 401 never counts as an opened stream.
  EXPECT_EQ(drain(source),
            (std::vector<std::string>{"error " + cases[3].error, "open", "message later", "end"}));
}

TEST(GenericEventSource, BacksOffWhileTheServerRefusesConnections) {
  std::string url;
  {
    // This server exists only to obtain an address. It is destroyed at the end of the block, so
    // connections to that address are refused from then on.
    MockProviderServer gone;
    url = gone.base_url();
  }
  auto timer = std::make_shared<FakeTimer>();
  GenericEventSource source(std::make_shared<CurlHttpClient>(), request_to(url), timer);
  auto items = drain(source, 8);
  ASSERT_EQ(items.size(), 8u);
  for (const auto& item : items) {
    EXPECT_TRUE(item.starts_with("error Http client error: ")) << item;
  }
  // Eight errors need only seven waits: the delay is slept at the start of the call that
  // reconnects, not in the call that reports the error.
  EXPECT_EQ(timer->waits(),
            (std::vector<Timer::Clock::duration>{300ms, 600ms, 1200ms, 2400ms, 4800ms, 5s, 5s}));
}

TEST(GenericEventSource, RetryFieldSetsTheFirstDelayAndASuccessRestartsTheBackOff) {
  MockResponse first = MockResponse::event_stream({"retry: 10000\ndata: a\n\n"});
  first.cut = true;
  MockResponse second = MockResponse::event_stream({"data: b\n\n"});
  second.cut = true;
  MockResponse third = MockResponse::event_stream({"retry: 100\ndata: c\n\n"});
  third.cut = true;
  Fixture f({first, MockResponse::text(503, "busy"), second, third,
             MockResponse::event_stream({"data: d\n\n"})});
  auto source = f.source();
  auto items = drain(source);
  // The first, third and fourth responses give three items each (open, message, error), the 503
  // gives one error, and the last gives open, message and end: 9 + 1 + 3 = 13.
  EXPECT_EQ(items.size(), 13u);
  EXPECT_EQ(items.back(), "end");
  // 10 s after the first cut, twice 10 s (the cap rose) after the 503, 10 s again after the
  // second connection, then 100 ms.
  EXPECT_EQ(f.timer->waits(), (std::vector<Timer::Clock::duration>{10s, 10s, 10s, 100ms}));
}

TEST(GenericEventSource, KeepsAnAcceptHeaderAndReplacesTheContentType) {
  Fixture f({MockResponse::event_stream({"data: x\n\n"})});
  auto request = request_to(f.server.base_url());
  request.headers.append("Content-Type", "text/plain");
  request.headers.append("Accept", "application/json, text/event-stream");
  auto source = f.source(request);
  drain(source);
  auto sent = f.server.requests().at(0);
  // Content-Type stays where the caller put it but takes the source's value, while the caller's
  // Accept is left as it is; neither name is sent twice.
  EXPECT_EQ(sent.header_names(), (std::vector<std::string>{"host", "authorization", "content-type",
                                                           "accept", "content-length"}));
  EXPECT_EQ(sent.header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(sent.header("content-type"), "application/json");
}

TEST(GenericEventSource, CloseBeforeTheFirstCallSendsNothing) {
  Fixture f({MockResponse::event_stream({"data: x\n\n"})});
  auto source = f.source();
  source.close();
  // Connecting is left to next(), so a source closed before its first call has cost the server
  // nothing.
  EXPECT_EQ(source.next(), std::nullopt);
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(GenericEventSource, AStopRequestClosesTheSourceWithoutReconnecting) {
  MockResponse hang = MockResponse::event_stream({"data: a\n\n"});
  // The connection stays open after the one event, so a third call would have nothing to read and
  // would wait if it were not stopped.
  hang.hang = true;
  Fixture f({hang, MockResponse::event_stream({"data: b\n\n"})});
  auto source = f.source();
  std::stop_source stop;
  ASSERT_TRUE(source.next(stop.get_token()));  // open
  ASSERT_TRUE(source.next(stop.get_token()));  // message a
  stop.request_stop();
  // The stop is reported once, as an error, and closes the source for good. The second response is
  // never asked for, although other errors in a body lead to a reconnection.
  auto item = source.next(stop.get_token());
  ASSERT_TRUE(item && !*item);
  EXPECT_EQ(item->error().to_string(), "Http client error: operation aborted");
  EXPECT_EQ(source.next(), std::nullopt);
  EXPECT_EQ(f.server.request_count(), 1u);
}

// An event that lost a line to bytes that are not UTF-8 is passed on as lost, in its place.
TEST(GenericEventSource, AnEventThatLostALineIsPassedOnAsLost) {
  // The bad byte costs the whole event, including its valid line "data: c". It is no connection
  // failure, though: the same stream goes on with "message d" and there is no second "open".
  Fixture f({MockResponse::event_stream({"data: a\n\ndata: b\xFF\ndata: c\n\n", "data: d\n\n"})});
  auto source = f.source();
  EXPECT_EQ(drain(source),
            (std::vector<std::string>{"open", "message a",
                                      "lost invalid utf-8 sequence in event stream line",
                                      "message d", "end"}));
}

// Given a time to give up at, a source hands on what the body brought by then and ends when it
// would have to wait past it, however often the server sends comments; the connection is closed.
TEST(GenericEventSource, ATimeToGiveUpAtEndsTheBodyWhateverItStillSends) {
  MockResponse held = MockResponse::event_stream({"data: a\n\ndata: b\n\n"});
  // With 600 comments 100 ms apart the body goes on for a minute, so a source that ends after 300
  // ms did not just run out of input. Comments yield no items, so next() has to watch the time
  // while it keeps reading.
  for (int k = 0; k < 600; ++k) held.body.push_back({": keep-alive\n\n", 100ms});
  held.hang = true;
  MockProviderServer server({held});
  GenericEventSource source(std::make_shared<CurlHttpClient>(), request_to(server.base_url()));
  ASSERT_TRUE(source.next());  // open
  // No timer was passed to this source, so it runs on its own default clock; the limit is taken
  // from source.now() to be on that same clock.
  const auto give_up_at = source.now() + 300ms;
  std::vector<std::string> items;
  while (auto item = source.next({}, give_up_at)) {
    ASSERT_TRUE(*item);
    items.push_back(std::get<MessageEvent>(**item).data);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(source.next(), std::nullopt);
  // The server finds out about the closed connection in its own time, so the test waits for it
  // before asking which responses were abandoned.
  server.wait_until_served(1);
  EXPECT_EQ(server.abandoned(), std::vector<std::size_t>{0});
  EXPECT_EQ(server.request_count(), 1u);
}

// A body that never pauses, one event a piece, counting the pieces read.
class EndlessEvents final : public HttpClientExt {
 public:
  tl::expected<StreamingResponse, Error> send_streaming(Request, std::stop_token) const override {
    StreamingResponse response;
    response.status = 200;
    response.headers.append("content-type", "text/event-stream");
    response.body = std::make_unique<Body>(reads);
    return response;
  }
  // The source takes over each body, so the count is shared with it and stays readable from the
  // test.
  std::shared_ptr<std::size_t> reads = std::make_shared<std::size_t>(0);

 private:
  class Body final : public ByteStream {
   public:
    explicit Body(std::shared_ptr<std::size_t> reads) : reads_(std::move(reads)) {}
    std::optional<tl::expected<std::string, Error>> next(std::stop_token) override {
      ++*reads_;
      return std::string("data: x\n\n");
    }
    // The time allowed can be ignored because a piece is always at hand and the call never waits.
    std::optional<tl::expected<std::string, Error>> next_within(std::stop_token stop,
                                                                std::chrono::nanoseconds) override {
      return next(stop);
    }

   private:
    std::shared_ptr<std::size_t> reads_;
  };
};

// A body that never pauses cannot hold the time off either: it is checked before every read, and
// once it has passed, one last read that does not wait takes what had already arrived.
TEST(GenericEventSource, ATimeToGiveUpAtIsCheckedBeforeEveryRead) {
  auto client = std::make_shared<EndlessEvents>();
  auto timer = std::make_shared<FakeTimer>();
  GenericEventSource source(client, request_to("http://events.invalid"), timer);
  const auto give_up_at = timer->now() + 1s;
  ASSERT_TRUE(source.next({}, give_up_at));  // open
  ASSERT_TRUE(source.next({}, give_up_at));  // x
  ASSERT_TRUE(source.next({}, give_up_at));  // x
  // Reading events does not move this clock, so the test has to push it to the limit itself.
  timer->sleep_until(give_up_at, {});
  ASSERT_TRUE(source.next({}, give_up_at));  // x, which had arrived
  EXPECT_EQ(source.next({}, give_up_at), std::nullopt);
  // The open item came from the headers and took no read. Two reads came before the limit and one
  // after it; the last call found that final read already spent and ended without another.
  EXPECT_EQ(*client->reads, 3u);
  EXPECT_EQ(source.next(), std::nullopt);
}

TEST(CheckResponse, AcceptsOnlyEventStreams) {
  struct Case {
    std::optional<std::string> content_type;
    bool allow_missing;
    bool ok;
  };
  // Case does not matter, and parameters or a "+json" suffix are let through. What does not parse
  // as a media type is refused: "; charset" has no value, and the two bytes of "\xC3\xA9" cannot
  // stand in a subtype. A missing type passes only with allow_missing.
  const Case cases[] = {
      {"text/event-stream", false, true},
      {"text/event-stream; charset=utf-8", false, true},
      {"TEXT/EVENT-STREAM", false, true},
      {"text/event-stream+json", false, true},
      {"text/event-stream; charset=\"utf-8\"", false, true},
      {"application/json", false, false},
      {"text/plain", false, false},
      {"text/event-stream; charset", false, false},
      {"text/event-stream\xC3\xA9", false, false},
      {"event-stream", false, false},
      {std::nullopt, false, false},
      {std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)"));
    StreamingResponse response;
    response.status = 200;
    if (c.content_type) response.headers.append("content-type", *c.content_type);
    // No body is set on this response, so the verdict has to come from the status and headers
    // alone.
    auto checked = check_response(std::move(response), c.allow_missing);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(checked.error().to_string(),
                "Invalid content type was returned: \"" + c.content_type.value_or("") + "\"");
    }
  }
}

// A refused answer's body is read (up to 64 KiB) so that an empty one is known for an answer
// that never came, whatever its label, and one that is no error object for a page of something
// in the service's place; a JSON error object is kept as the service's account.
TEST(CheckResponse, TellsAnEmptyOrForeignRefusedBodyAndKeepsAnErrorObject) {
  const std::string error_object = R"({"error":{"message":"busy","type":"server_error"}})";
  auto labelled = [](std::optional<std::string> type, std::string body) {
    MockResponse r = MockResponse::text(200, std::move(body));
    // Removes the type that the text response came with, so that the label is the given one or
    // none at all.
    r.headers.clear();
    if (type) r.headers.emplace_back("Content-Type", *type);
    return r;
  };
  struct Case {
    const char* name;
    MockResponse response;
    bool empty;
    std::string kept;
    bool foreign = false;
  };
  // At 70,003 bytes this is longer than the 65,536 that are read, so what is read ends among the
  // spaces. Such an unfinished array cannot be judged, so it is neither foreign nor kept. The long
  // page of the same size is foreign because it already fails as JSON at its first byte.
  const std::string long_json = "[" + std::string(70'000, ' ') + "1]";
  // The label decides what is kept, not what is foreign: the same error object sent as text/plain
  // is not foreign, yet its text is dropped. An "error" that is null counts as no error object.
  const std::vector<Case> cases = {
      {"empty JSON", labelled("application/json", ""), true, ""},
      {"empty without a label", labelled(std::nullopt, ""), true, ""},
      {"empty page", labelled("text/html", ""), true, ""},
      {"a page", labelled("text/html", "<html></html>"), false, "", true},
      {"a page labelled as JSON", labelled("application/json", "<html></html>"), false, "", true},
      {"text without a label", labelled(std::nullopt, "Bad Gateway"), false, "", true},
      {"a long page", labelled("text/html", std::string(70'000, 'x')), false, "", true},
      {"long JSON", labelled("application/json", long_json), false, ""},
      {"an error object", labelled("application/json", error_object), false, error_object},
      // JSON that is neither the stream nor an error object came from something in the
      // service's place as much as a page did.
      {"JSON that is no error", labelled("application/json", R"({"id":1})"), false, "", true},
      {"an empty object", labelled("application/json", "{}"), false, "", true},
      {"a number as text", labelled("text/plain", "502"), false, "", true},
      {"null as a page", labelled("text/html", "null"), false, "", true},
      {"a null error", labelled("application/json", R"({"error":null})"), false, "", true},
      {"an error object labelled as text", labelled("text/plain", error_object), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.response});
    auto source = f.source();
    auto item = source.next();
    ASSERT_TRUE(item && !*item);
    const auto* refused = item->error().get<Error::InvalidContentType>();
    // A null here means some other kind of error; the test has to end at that point because the
    // lines below read through the pointer.
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->empty_body, c.empty);
    EXPECT_EQ(refused->foreign_body, c.foreign);
    EXPECT_EQ(refused->body, c.kept);
    EXPECT_EQ(source.next(), std::nullopt);
    EXPECT_EQ(f.server.request_count(), 1u);
  }
}

}  // namespace
}  // namespace quorl::http_client::sse
