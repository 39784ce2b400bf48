/*
 * Checks a scripted HTTP server from the outside, over plain loopback sockets, so that framing,
 * cuts and resets are compared as bytes rather than through an HTTP client that would hide them. A
 * test queues responses, sends a request with `exchange`, which blocks until the connection ends,
 * and then looks at the reply and at what the server recorded. Responses are used up in order, one
 * per request. The same behaviour is also reached through the JSON script parser and through the
 * command-line program.
 */
#include "mock_provider.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mock_provider_script.hpp"
#include "test_paths.hpp"

namespace korvane::test_support {
namespace {

// Sends raw bytes and reads everything until the server closes the connection; `read_error`,
// when given, gets the errno of the read that ended it (0 for an orderly close). A
// `receive_buffer` keeps the server's writes waiting on the reader, as a slow client does.
std::string exchange(std::uint16_t port, const std::string& request, int* read_error = nullptr,
                     int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The buffer size is set before connecting because TCP settles its window scaling during the
  // handshake.
  if (receive_buffer > 0) {
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation instead of a
  // SIGPIPE that would end the whole test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // Declared outside the loop because its last value tells an orderly close (0) from an error
  // (-1).
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // errno is saved before close, which may overwrite it.
  if (read_error != nullptr) *read_error = n < 0 ? errno : 0;
  ::close(fd);
  return out;
}

// Content-Length must match the five bytes of "hello". The header names mix upper and lower case
// and are not in alphabetical order, so the recording test can tell wire order from sorted order.
// "Connection: close" matters because `exchange` reads until the connection ends.
const std::string kPost =
    "POST /v1/chat HTTP/1.1\r\nHost: x\r\nZeta: 1\r\nalpha: 2\r\nContent-Length: 5\r\n"
    "Connection: close\r\n\r\nhello";

TEST(MockProviderServer, FramesEachBodyAsScripted) {
  struct Case {
    const char* name;
    BodyFraming framing;
    bool cut;
    std::string wire;  // what follows the status line
  };
  // The framing header comes before the scripted ones. Chunked framing sends each piece as a chunk
  // of its own, so "ab" and "cde" become sizes 2 and 3. A cut leaves the body incomplete in the
  // way its framing allows: the final zero chunk is missing, or the length announces 6 for 5 bytes
  // sent.
  const Case cases[] = {
      {"chunked", BodyFraming::kChunked, false,
       "Transfer-Encoding: chunked\r\nX-A: 1\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"chunked cut", BodyFraming::kChunked, true,
       "Transfer-Encoding: chunked\r\nX-A: 1\r\n\r\n2\r\nab\r\n3\r\ncde\r\n"},
      {"length", BodyFraming::kContentLength, false, "Content-Length: 5\r\nX-A: 1\r\n\r\nabcde"},
      {"length cut", BodyFraming::kContentLength, true, "Content-Length: 6\r\nX-A: 1\r\n\r\nabcde"},
      {"close", BodyFraming::kClose, false, "Connection: close\r\nX-A: 1\r\n\r\nabcde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockResponse r;
    r.status = 201;
    r.headers = {{"X-A", "1"}};
    r.body = {{"ab", {}}, {"cde", {}}};
    r.framing = c.framing;
    r.cut = c.cut;
    MockProviderServer server({r});
    // No reason is set on the response, so the status line carries the default "Scripted".
    EXPECT_EQ(exchange(server.port(), kPost), "HTTP/1.1 201 Scripted\r\n" + c.wire);
  }
}

// A reset comes after the pieces: the client reads them all, then "connection reset by peer",
// also when it reads more slowly than the server writes (the reset must not drop what the
// server's socket still holds).
TEST(MockProviderServer, ResetsTheConnectionAfterTheBody) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    int receive_buffer;
  };
  // The second case sends a 4,194,304-byte piece to a reader asking for a 16,384-byte buffer, so
  // much of it is still waiting on the server's side while the client reads.
  const Case cases[] = {
      {"one event", {"data: x\n\n"}, 0},
      {"4 MiB read through a small window",
       {"data: " + std::string(4 << 20, 'x') + "\n\n", "data: last\n\n"},
       16 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockResponse r = MockResponse::event_stream(c.events);
    r.reset = true;
    MockProviderServer server({r});
    int read_error = 0;
    const std::string reply = exchange(server.port(), kPost, &read_error, c.receive_buffer);
    EXPECT_EQ(read_error, ECONNRESET);
    const std::string& last = c.events.back();
    // The last chunk's own line break ends the reply; a terminating zero chunk after it would make
    // this fail, so the reset has to come in its place.
    EXPECT_TRUE(reply.ends_with(last + "\r\n")) << reply.size() << " bytes";
  }
}

TEST(MockProviderServer, RecordsRequestsInWireOrderAndDecodesChunkedBodies) {
  MockProviderServer server({MockResponse::text(200, "one"), MockResponse::text(200, "two")});
  exchange(server.port(), kPost);
  exchange(server.port(),
           "PUT /x?y=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto requests = server.requests();
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat");
  // Recorded names are lower-cased but keep the order of the request; the lookup by name ignores
  // case.
  EXPECT_EQ(requests[0].header_names(),
            (std::vector<std::string>{"host", "zeta", "alpha", "content-length", "connection"}));
  EXPECT_EQ(requests[0].header("ALPHA"), "2");
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/x?y=1");
  EXPECT_EQ(requests[1].body, "abcde");
}

TEST(MockProviderServer, AnswersBeyondTheScriptWith500) {
  MockProviderServer server;
  std::string reply = exchange(server.port(), kPost);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("no scripted response left"), std::string::npos);
  // A request without a scripted answer is still recorded.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(MockProviderServer, StopEndsAHangingResponse) {
  MockResponse r = MockResponse::event_stream({"data: x\n\n"});
  r.hang = true;
  MockProviderServer server({r});
  // A promise can be set only once, which fits the single request sent here. Waiting on it keeps
  // stop() from running before the request has arrived.
  std::promise<void> arrived;
  server.on_request([&](const std::vector<RecordedRequest>&) { arrived.set_value(); });
  std::string reply;
  // The client needs its own thread, since `exchange` does not return while the response hangs.
  std::thread client([&] { reply = exchange(server.port(), kPost); });
  arrived.get_future().wait();
  server.stop();
  // Joining comes before `reply` is read, as the client thread writes it.
  client.join();
  // The hanging body never got its terminating chunk.
  EXPECT_NE(reply.find("data: x\n\n\r\n"), std::string::npos);
  EXPECT_EQ(reply.find("0\r\n\r\n"), std::string::npos);
}

// Covers the alternative spellings: headers as an object or as pairs, which allow a repeated name,
// and a body as one string or as a list mixing strings and objects.
TEST(MockProviderScript, ReadsEveryMemberAndNamesTheBadResponse) {
  auto script = parse_mock_script(nlohmann::ordered_json::parse(R"({"responses": [
    {"status": 429, "reason": "Too Many", "headers": {"Retry-After": "1", "X": "y"},
     "framing": "length", "body": "slow", "cut": true},
    {"headers": [["A", "1"], ["A", "2"]], "framing": "close", "delay_before_headers_ms": 5,
     "body": ["p1", {"data": "p2", "delay_ms": 7}, {"data_hex": "ff0A"}], "hang": true,
     "close_before_headers": true, "reset": true}
  ]})"));
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script->size(), 2u);
  const auto& a = (*script)[0];
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.reason, "Too Many");
  EXPECT_EQ(a.headers, (HeaderList{{"Retry-After", "1"}, {"X", "y"}}));
  EXPECT_EQ(a.framing, BodyFraming::kContentLength);
  EXPECT_TRUE(a.cut);
  const auto& b = (*script)[1];
  EXPECT_EQ(b.headers, (HeaderList{{"A", "1"}, {"A", "2"}}));
  EXPECT_EQ(b.framing, BodyFraming::kClose);
  EXPECT_EQ(b.delay_before_headers.count(), 5);
  ASSERT_EQ(b.body.size(), 3u);
  EXPECT_EQ(b.body[1].data, "p2");
  EXPECT_EQ(b.body[1].delay.count(), 7);
  // "ff0A" decodes to the bytes 0xFF and 0x0A, the latter being the line feed; both letter cases
  // are accepted.
  EXPECT_EQ(b.body[2].data, "\xFF\n");
  EXPECT_TRUE(b.hang && b.close_before_headers && b.reset);
  EXPECT_FALSE(a.reset);

  // The script may also be a bare array. Errors count responses from 0, so the second entry is
  // "response 1".
  auto bad =
      parse_mock_script(nlohmann::ordered_json::parse(R"([{"status": 200}, {"framing": "gzip"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "response 1: unknown framing `gzip`");
  bad = parse_mock_script(nlohmann::ordered_json::parse(R"([{"body": [{"data_hex": "f"}]}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "response 0: `data_hex` must be pairs of hex digits");
}

// A client that closes the connection while scripted pieces are left abandons its response;
// one that reads the body to its end does not.
TEST(MockProviderServer, NamesTheResponsesTheClientAbandoned) {
  // With 1000 further pieces 20 ms apart, the body would last about 20 seconds, far longer than
  // the client stays.
  MockResponse endless = MockResponse::event_stream({"data: a\n\n"});
  for (int k = 0; k < 1000; ++k) {
    endless.body.push_back({": keep-alive\n\n", std::chrono::milliseconds(20)});
  }
  MockProviderServer server({MockResponse::event_stream({"data: whole\n\n"}), endless});
  EXPECT_NE(exchange(server.port(), kPost).find("data: whole"), std::string::npos);
  {
    // A hand-made connection, because `exchange` would read the body to its end.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, kPost.data(), kPost.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kPost.size()));
    char buf[64];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the head has come: gone before the body ends
    ::close(fd);
  }
  // Closing the socket does not wait for the server, so both responses must be finished before the
  // abandoned list is read. It holds zero-based script positions, here only the second.
  server.wait_until_served(2);
  EXPECT_EQ(server.abandoned(), std::vector<std::size_t>{1});
}

// The command serves a script file, prints its port first, records to a file and exits once
// the script is used up.
TEST(MockProviderCommand, ServesAScriptFileAndRecordsRequests) {
  std::string dir = ::testing::TempDir();
  std::string script = dir + "/mock_script.json";
  std::string record = dir + "/mock_record.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command starts.
  std::ofstream(script) << R"({"responses": [{"status": 202, "body": "ok", "framing": "length"}]})";
  std::string cmd = std::string(KORVANE_BIN_DIR) + "/mock-provider " + script + " --record " +
                    record + " --exit-when-done";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  // Blocks until the command prints its line, which is how the test learns the port to connect to.
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  int port = 0;
  char url[200] = {};
  ASSERT_EQ(std::sscanf(line, "%d %199s", &port, url), 2) << line;
  EXPECT_EQ(std::string(url), "http://127.0.0.1:" + std::to_string(port));
  std::string reply = exchange(static_cast<std::uint16_t>(port), kPost);
  EXPECT_EQ(reply.rfind("HTTP/1.1 202 Scripted\r\nContent-Length: 2\r\n", 0), 0u) << reply;
  // pclose waits for the process to exit, so the record file is read only afterwards; 0 means it
  // ended normally with exit code 0.
  EXPECT_EQ(::pclose(p), 0);
  std::stringstream text;
  text << std::ifstream(record).rdbuf();
  auto recorded = nlohmann::ordered_json::parse(text.str());
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["method"], "POST");
  EXPECT_EQ(recorded[0]["target"], "/v1/chat");
  // Unlike header_names(), the file keeps each name's case, as name and value pairs in wire order.
  EXPECT_EQ(recorded[0]["headers"][1], nlohmann::ordered_json::array({"Zeta", "1"}));
  EXPECT_EQ(recorded[0]["body"], "hello");
}

}  // namespace
}  // namespace korvane::test_support
