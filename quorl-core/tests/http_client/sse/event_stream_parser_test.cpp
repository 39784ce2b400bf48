/*
 * Runs the event stream parser over a table of inputs and expected items, with each input fed
 * whole, byte by byte and cut in two at every inner position, so that the result cannot depend on
 * how the stream is split. The parser keeps its state between calls of feed and appends finished
 * items to the caller's vector. In the table runs it starts with the last event id "seed", which
 * shows in the expected events until an id field replaces it.
 */
#include "http_client/sse/event_stream_parser.hpp"

#include <gtest/gtest.h>

namespace quorl::http_client::sse {
namespace {

using namespace std::chrono_literals;

MessageEvent ev(std::string data, std::string id = "", std::string type = "message",
                std::optional<std::chrono::nanoseconds> retry = std::nullopt) {
  return MessageEvent{std::move(type), std::move(data), std::move(id), retry};
}

// The cuts must be ascending offsets within the input. Cuts {3, 5} feed bytes 0 to 2, then 3 and
// 4, then the rest; no cuts feed everything at once.
std::vector<ParsedItem> parse_in_pieces(std::string_view input,
                                        const std::vector<std::size_t>& cuts) {
  EventStreamParser parser("seed");
  std::vector<ParsedItem> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    parser.feed(input.substr(from, cut - from), out);
    from = cut;
  }
  parser.feed(input.substr(from), out);
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<ParsedItem> expected;
};

const std::vector<Case>& cases() {
  // Inputs with a NUL give their length (17 and 29), since a string made from the bare literal
  // would end at the NUL. Just one space after the colon is dropped, so "data:  two" keeps one. A
  // DecodeError stands in for its whole event: the "retry: 5" in that block does not pass on to
  // "b".
  static const std::vector<Case> kCases = {
      {"lf", "data: a\n\ndata: b\n\n", {ev("a", "seed"), ev("b", "seed")}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {ev("a", "seed"), ev("b", "seed")}},
      {"cr", "data: a\r\rdata: b\r\r", {ev("a", "seed"), ev("b", "seed")}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {ev("a\nb\nc", "seed")}},
      {"multi-line data and no space", "data:one\ndata:  two\n\n", {ev("one\n two", "seed")}},
      {"comments and unknown fields", ": keep-alive\nfoo: bar\ndata: x\n:\n\n", {ev("x", "seed")}},
      {"event type, id and retry",
       "event: delta\nid: 7\nretry: 1500\ndata: {}\n\n",
       {ev("{}", "7", "delta", 1500ms)}},
      {"id persists, type and retry do not",
       "id: 7\nevent: e\nretry: 10\ndata: a\n\ndata: b\n\nid:\ndata: c\n\n",
       {ev("a", "7", "e", 10ms), ev("b", "7"), ev("c", "")}},
      {"id with NUL is ignored", std::string("id: a\0b\ndata: x\n\n", 17), {ev("x", "seed")}},
      {"event type with NUL is ignored",
       std::string("event: e\nevent: a\0b\ndata: x\n\n", 29),
       {ev("x", "seed", "e")}},
      {"bad retry is ignored", "retry: 12a\nretry:\ndata: x\n\n", {ev("x", "seed")}},
      {"retry without data rides on the next event",
       "retry: 42\n\ndata: x\n\n",
       {ev("x", "seed", "message", 42ms)}},
      {"huge retry saturates",
       "retry: 99999999999999999999999\ndata: x\n\n",
       {ev("x", "seed", "message", std::chrono::nanoseconds::max())}},
      {"empty data still dispatches", "data\n\ndata:\n\n", {ev("", "seed"), ev("", "seed")}},
      {"block without data is not dispatched", "event: ping\n\ndata: x\n\n", {ev("x", "seed")}},
      {"field without colon", "data\ndata\n\n", {ev("\n", "seed")}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {ev("x", "seed")}},
      {"multi-byte characters",
       "data: \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\n\n",
       {ev("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "seed")}},
      // The event is not read without the line: what it would carry is lost, and said to be.
      {"invalid utf-8 loses the line's event",
       "data: a\n\ndata: \xFF\ndata: ok\nretry: 5\n\ndata: b\n\n",
       {ev("a", "seed"), DecodeError{"invalid utf-8 sequence in event stream line"},
        ev("b", "seed")}},
      {"invalid utf-8 after the data of an event",
       "data: {\"x\":\ndata: \"\xC3\"}\n\n",
       {DecodeError{"invalid utf-8 sequence in event stream line"}}},
      {"a comment is ignored whatever its bytes", ": \xFF\xFE\ndata: ok\n\n", {ev("ok", "seed")}},
      {"unterminated event is discarded", "data: a\n\ndata: b\n", {ev("a", "seed")}},
      {"unterminated line is discarded", "data: a\n\ndata: b", {ev("a", "seed")}},
  };
  return kCases;
}

TEST(EventStreamParser, ParsesEveryCaseWholeAndOneByteAtATime) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_in_pieces(c.input, {}), c.expected);
    std::vector<std::size_t> every_byte;
    // Cuts from 1 to size - 1 give pieces of one byte each and no empty piece.
    for (std::size_t i = 1; i < c.input.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(parse_in_pieces(c.input, every_byte), c.expected);
  }
}

TEST(EventStreamParser, ParsesEveryCaseSplitAtEveryPosition) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(parse_in_pieces(c.input, {cut}), c.expected);
    }
  }
}

TEST(EventStreamParser, CrlfSplitAcrossChunksEndsOneLine) {
  EventStreamParser parser;
  std::vector<ParsedItem> out;
  parser.feed("data: a\r", out);
  // The LF completes the CR before it and is no line of its own. The CR that follows is the blank
  // line, and the event is out at once, without waiting to see whether an LF comes next.
  parser.feed("\n\r", out);
  ASSERT_EQ(out.size(), 1u);
  parser.feed("\ndata: b\n\n", out);
  // This parser was given no starting id, so the events carry an empty one.
  EXPECT_EQ(out, (std::vector<ParsedItem>{ev("a"), ev("b")}));
}

}  // namespace
}  // namespace quorl::http_client::sse
