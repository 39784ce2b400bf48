/*
 * Checks how streamed text is split into plain and reasoning pieces around think tags, wherever
 * the deltas cut those tags. A table drives one parameterized test: each delta is appended and
 * drained at once, an optional flushing drain ends the stream, and then the pieces and the
 * open-block state are compared. A separate test looks at the bytes left in the buffer between
 * deltas.
 */
#include "modules/agents/chat/think_tag_normalizer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvane::agents::chat {
namespace {

StreamTextPiece text(std::string t) { return StreamTextPiece::make_text(std::move(t)); }
StreamTextPiece think(std::string t) {
  return StreamTextPiece::make_reasoning(std::move(t), "think");
}

struct Case {
  // Doubles as the generated test's suffix, so it must be unique and hold only ASCII letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> deltas;  // each followed by drain without flush
  bool flush_at_end;
  std::vector<StreamTextPiece> expected;
  bool in_think_after;
};

// Tests are listed by the case's name, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ThinkTagTable : public ::testing::TestWithParam<Case> {};

TEST_P(ThinkTagTable, SplitsAcrossDeltas) {
  const Case& c = GetParam();
  ThinkTagNormalizer normalizer;
  std::vector<StreamTextPiece> got;
  for (const auto& delta : c.deltas) {
    normalizer.append(delta);
    // Draining after each delta makes delta boundaries visible in the result: "<think>partial" and
    // " thought" give two reasoning pieces, not one joined piece.
    for (auto& p : normalizer.drain(false)) got.push_back(p);
  }
  if (c.flush_at_end) {
    for (auto& p : normalizer.drain(true)) got.push_back(p);
    // A flush must leave nothing behind, even when the remainder is a half-written tag such as
    // "</th", which comes out as a piece of the block it was in.
    EXPECT_EQ(normalizer.buffer(), "");
  }
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(normalizer.in_think(), c.in_think_after);
}

// In "tag_split_over_deltas" the first drain gives text "abc" and keeps "<thi". The second delta
// completes the tag, so its "abc" is reasoning, and "def" after the closing tag is text again. A
// "<" is held only while it could still begin a tag: "a<b" is released whole, while "ab<" gives
// "ab" and needs the flush to give "<".
INSTANTIATE_TEST_SUITE_P(
    Cases, ThinkTagTable,
    ::testing::Values(
        Case{"plain", {"hello"}, false, {text("hello")}, false},
        Case{"tag_split_over_deltas",
             {"abc<thi", "nk>abc</think>def"},
             false,
             {text("abc"), think("abc"), text("def")},
             false},
        Case{"opening_tag_at_start_gives_no_empty_text", {"<think>x"}, false, {think("x")}, true},
        Case{"lone_lt_held_back_then_flushed", {"ab<"}, true, {text("ab"), text("<")}, false},
        Case{"unterminated_block_flushes_as_reasoning",
             {"<think>partial", " thought</th"},
             true,
             {think("partial"), think(" thought"), think("</th")},
             true},
        Case{"inside_block_letter_close_letter",
             {"<think>", "a</think>b"},
             false,
             {think("a"), text("b")},
             false},
        Case{"one_byte_at_a_time",
             {"x", "<", "t", "h", "i", "n", "k", ">", "r", "<", "/", "t", "h", "i", "n", "k", ">",
              "y"},
             false,
             {text("x"), think("r"), text("y")},
             false},
        Case{"text_around_block_in_one_delta",
             {"pre<think>mid</think>post"},
             false,
             {text("pre"), think("mid"), text("post")},
             false},
        Case{"empty_block_gives_nothing", {"<think></think>"}, true, {}, false},
        Case{"lt_that_is_not_a_tag_is_released",
             {"a<b", "c"},
             false,
             {text("a<b"), text("c")},
             false},
        Case{"close_tag_outside_block_is_text", {"</think>"}, true, {text("</think>")}, false},
        Case{"multibyte_text_kept_whole",
             {"\xC3\xA9<thi", "nk>\xE2\x82\xAC"},
             true,
             {text("\xC3\xA9"), think("\xE2\x82\xAC")},
             true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThinkTagNormalizer, HoldsBackFourBytesOfOpeningTag) {
  ThinkTagNormalizer normalizer;
  normalizer.append("abc<thi");
  EXPECT_EQ(normalizer.drain(false), std::vector<StreamTextPiece>{text("abc")});
  EXPECT_EQ(normalizer.buffer(), "<thi");
}

}  // namespace
}  // namespace korvane::agents::chat
