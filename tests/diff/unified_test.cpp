#include "diff/unified.hpp"

#include <gtest/gtest.h>

#include <random>

#include "diff/myers.hpp"
#include "process/run.hpp"
#include "temp_dir.hpp"

namespace korvane::diff {
namespace {

// GNU diff's rendering of the same pair, the reference the engine must match byte for byte.
std::string gnu_diff(const test::TempDir& dir, const std::string& old_text,
                     const std::string& new_text) {
  auto old_file = dir.write("old.txt", old_text);
  auto new_file = dir.write("new.txt", new_text);
  auto ran = process::run(process::Command{
      "diff", {"-U3", "--label", "a/P", "--label", "b/P", old_file.string(), new_file.string()}});
  EXPECT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->err.bytes, "");
  return ran->out.bytes;
}

std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

std::string with_line(std::string text, int line, const std::string& replacement) {
  auto lines = split_lines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += static_cast<int>(i) + 1 == line ? replacement : std::string(lines[i]);
  }
  return out;
}

TEST(UnifiedDiff, MatchesGnuDiff) {
  const std::string twenty = numbered(1, 20);
  struct Case {
    std::string name, old_text, new_text;
  };
  const Case cases[] = {
      {"new file", "", "one\ntwo\nthree\n"},
      {"everything deleted", "one\ntwo\nthree\n", ""},
      {"one change", twenty, with_line(twenty, 5, "five\n")},
      {"changes six apart", twenty, with_line(with_line(twenty, 5, "x\n"), 12, "y\n")},
      {"changes seven apart", twenty, with_line(with_line(twenty, 5, "x\n"), 13, "y\n")},
      {"old lacks final newline", "a\nb\nc", "a\nb\nc\n"},
      {"new lacks final newline", "a\nb\nc\n", "a\nb\nc"},
      {"both lack final newline", "a\nb\nc", "a\nB\nc"},
      {"crlf", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
      {"crlf to lf", "a\r\nb\r\n", "a\nb\n"},
      {"insert at start", twenty, "zero\n" + twenty},
      {"append at end", twenty, twenty + "21\n"},
      {"delete middle block", twenty, numbered(1, 8) + numbered(15, 20)},
      {"replace with more lines", numbered(1, 5), numbered(1, 2) + "x\ny\nz\nw\n" + numbered(4, 5)},
      {"identical", twenty, twenty},
      {"empty to empty", "", ""},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = unified_diff(c.old_text, c.new_text, "a/P", "b/P");
    EXPECT_EQ(ours.text, gnu_diff(dir, c.old_text, c.new_text));
  }
}

TEST(UnifiedDiff, CountsEveryChangedLine) {
  const std::string twenty = numbered(1, 20);
  auto diff = unified_diff(twenty, with_line(with_line(twenty, 2, "x\ny\n"), 19, ""), "a/f", "b/f");
  EXPECT_EQ(diff.additions, 2u);
  EXPECT_EQ(diff.deletions, 2u);
  EXPECT_EQ(diff.text.substr(0, 16), "--- a/f\n+++ b/f\n");
  auto created = unified_diff("", "1\n2\n3\n", "a/n", "b/n");
  EXPECT_EQ(created.text, "--- a/n\n+++ b/n\n@@ -0,0 +1,3 @@\n+1\n+2\n+3\n");
  EXPECT_EQ(created.additions, 3u);
  EXPECT_EQ(created.deletions, 0u);
}

TEST(MyersDiff, FindsAShortestScript) {
  // The classic example: ABCABBA -> CBABAC takes 5 edits.
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
    return out;
  };
  auto ops = diff_lines(split("ABCABBA"), split("CBABAC"));
  std::size_t edits = 0;
  for (const auto& op : ops) edits += op.kind == OpKind::kEqual ? 0 : op.len;
  EXPECT_EQ(edits, 5u);
}

TEST(UnifiedDiff, RandomPairsRoundTripThroughPatch) {
  std::mt19937 random(20261213);
  test::TempDir dir;
  auto random_text = [&](int max_lines) {
    std::uniform_int_distribution<int> count(0, max_lines), word(0, 5), coin(0, 9);
    std::string text;
    int lines = count(random);
    for (int i = 0; i < lines; ++i) text += "w" + std::to_string(word(random)) + "\n";
    if (!text.empty() && coin(random) == 0) text.pop_back();
    return text;
  };
  for (int round = 0; round < 150; ++round) {
    std::string old_text = random_text(40);
    std::string new_text = random_text(40);
    SCOPED_TRACE(testing::Message() << "old:\n" << old_text << "\nnew:\n" << new_text);
    auto diff = unified_diff(old_text, new_text, "a/P", "b/P");
    if (old_text == new_text) {
      EXPECT_EQ(diff.text, "");
      continue;
    }
    auto old_file = dir.write("old.txt", old_text);
    auto patch_file = dir.write("change.diff", diff.text);
    std::filesystem::remove(dir / "out.txt");
    auto ran = process::run(process::Command{
        "patch", {"-s", "-o", (dir / "out.txt").string(), old_file.string(), "-i",
                  patch_file.string()}});
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_EQ(ran->status.code, 0) << ran->out.bytes << ran->err.bytes << diff.text;
    ASSERT_EQ(dir.read("out.txt"), new_text) << diff.text;
  }
}

}  // namespace
}  // namespace korvane::diff
