// The event-stream parser: the same events whether the stream arrives whole, byte by byte or
// cut where the input says; an event's type and id hold no CR, LF or NUL; every field is UTF-8.
#include <cstdint>
#include <string>
#include <vector>

#include "http_client/sse/event_stream_parser.hpp"
#include "oracle.hpp"
#include "text/utf8.hpp"

namespace {

namespace sse = quorl::http_client::sse;

// Each call builds a fresh parser with the same constructor argument, so two runs over one stream
// can differ only through their cuts. Items gather in one vector across feeds, which drops the
// piece boundaries from the result.
std::vector<sse::ParsedItem> parse_pieces(const std::vector<std::string_view>& pieces) {
  sse::EventStreamParser parser("seed");
  std::vector<sse::ParsedItem> out;
  for (auto piece : pieces) parser.feed(piece, out);
  return out;
}

std::string describe(const std::vector<sse::ParsedItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (auto* e = std::get_if<sse::MessageEvent>(&item)) {
      out += "event[" + e->event + "] id[" + e->id + "] data[" + e->data + "]\n";
    } else {
      out += "error " + std::get<sse::DecodeError>(item).message + "\n";
    }
  }
  return out;
}

// The length 3 is needed: without it the view would end at the NUL and the search would miss that
// byte.
bool holds_line_break_or_nul(const std::string& s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = korvane::fuzz::CutInput::from(data, size);
  // An empty stream is fed here as one empty piece, while the two runs below feed nothing, so an
  // empty feed must add no item.
  const auto whole = parse_pieces({input.stream});

  std::vector<std::string_view> bytes;
  // Single bytes split CR LF pairs and multi-byte UTF-8 characters at each possible place.
  for (std::size_t i = 0; i < input.stream.size(); ++i) bytes.push_back(input.stream.substr(i, 1));
  const auto byte_by_byte = parse_pieces(bytes);
  FUZZ_CHECK(byte_by_byte == whole,
             describe(whole) + "--- byte by byte:\n" + describe(byte_by_byte));
  // The lengths repeat in turn: 2 and 3 over a 7-byte stream give pieces of 2, 3 and 2.
  const auto cut = parse_pieces(input.pieces());
  FUZZ_CHECK(cut == whole, describe(whole) + "--- cut:\n" + describe(cut));

  // Checking one run is enough, since the other two have just compared equal to it.
  for (const auto& item : whole) {
    const auto* e = std::get_if<sse::MessageEvent>(&item);
    if (!e) continue;
    FUZZ_CHECK(!e->event.empty() && !holds_line_break_or_nul(e->event), describe(whole));
    FUZZ_CHECK(!holds_line_break_or_nul(e->id), describe(whole));
    // Unlike the type and the id, data may hold LF, because several data lines of one event are
    // joined with it.
    FUZZ_CHECK(e->data.find('\r') == std::string::npos, describe(whole));
    for (const auto* field : {&e->event, &e->id, &e->data}) {
      FUZZ_CHECK(quorl::text::to_valid_utf8(*field) == *field, describe(whole));
    }
  }
  return 0;
}
