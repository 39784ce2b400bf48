/*
 * Checks frame_message against fixed bytes and FrameDecoder against streams fed to it in pieces.
 * After a feed, next gives an error, no message yet or one complete body, and the tests cover all
 * three results. decode_all calls it until nothing complete is left.
 */
#include "modules/lsp/json_rpc_frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::lsp {
namespace {

// Stops at an error as well as at an incomplete message. The error text is evaluated only if the
// check fails, so reading it there is allowed.
std::vector<std::string> decode_all(FrameDecoder& decoder) {
  std::vector<std::string> bodies;
  for (;;) {
    auto body = decoder.next();
    EXPECT_TRUE(body.has_value()) << body.error();
    if (!body || !*body) return bodies;
    bodies.push_back(**body);
  }
}

TEST(JsonRpcFrame, FramesCountBytesNotCharacters) {
  EXPECT_EQ(frame_message("{}"), "Content-Length: 2\r\n\r\n{}");
  // "é" is two bytes and "😀" four.
  EXPECT_EQ(frame_message("\"\xC3\xA9\xF0\x9F\x98\x80\""),
            "Content-Length: 8\r\n\r\n\"\xC3\xA9\xF0\x9F\x98\x80\"");
}

TEST(JsonRpcFrame, DecodesEveryChunkingOfMergedFrames) {
  // The empty body must come out as a message of its own and not be taken for "no message yet".
  // The long one spans several feeds even at 4096 bytes a chunk.
  const std::vector<std::string> bodies = {R"({"jsonrpc":"2.0","method":"a"})", "",
                                           "\"gr\xC3\xBC\xC3\x9F \xE2\x9C\x93\"",
                                           std::string(70000, 'x')};
  std::string stream;
  for (const auto& b : bodies) stream += frame_message(b);
  // Extra headers are allowed and the header name is matched without regard to case.
  const std::string odd =
      "content-length:  3 \r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n[1]";
  stream += odd;
  std::vector<std::string> expected = bodies;
  expected.push_back("[1]");

  // One byte at a time splits line ends and multi-byte characters; the last size feeds all the
  // frames at once.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}, stream.size()}) {
    FrameDecoder decoder;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed(std::string_view(stream).substr(at, chunk));
      for (auto& b : decode_all(decoder)) got.push_back(std::move(b));
    }
    EXPECT_EQ(got, expected) << "chunk " << chunk;
    EXPECT_FALSE(decoder.has_partial());
  }
}

TEST(JsonRpcFrame, HoldsAnUnfinishedMessage) {
  FrameDecoder decoder;
  decoder.feed("Content-Length: 5\r\n\r\nab");
  auto body = decoder.next();
  // Two of five bytes are no error, only no message yet.
  ASSERT_TRUE(body.has_value());
  EXPECT_FALSE(body->has_value());
  EXPECT_TRUE(decoder.has_partial());
  decoder.feed("cde");
  body = decoder.next();
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(**body, "abcde");
}

TEST(JsonRpcFrame, RejectsMalformedHeaders) {
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Type: x\r\n\r\n{}", "missing Content-Length header"},
      {"Content-Length: 12x\r\n\r\n", "invalid Content-Length: \"12x\""},
      {"Content-Length: -1\r\n\r\n", "invalid Content-Length: \"-1\""},
      {"Content-Length:\r\n\r\n", "invalid Content-Length: \"\""},
      {"garbage\r\n\r\n", "malformed header line: \"garbage\""},
  };
  for (const auto& [input, text] : cases) {
    FrameDecoder decoder;
    decoder.feed(input);
    auto body = decoder.next();
    // The failure shows in next, not in feed. The assertion is fatal because error() may not be
    // read from a result that holds a value.
    ASSERT_FALSE(body.has_value()) << input;
    EXPECT_EQ(body.error(), text);
  }
}

}  // namespace
}  // namespace korvane::lsp
