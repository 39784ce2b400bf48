/*
 * Checks the diff engine against two outside judges: the system's diff, whose output it must match
 * wherever both find a shortest script, and patch, which must turn the old text into the new.
 * Small hand-made cases pin down hunk layout and missing final newlines, and random and large
 * texts cover the search itself. Helpers build numbered texts, run the two tools in a temporary
 * directory and count changed lines. The random generators have fixed seeds, so a failure can be
 * repeated.
 */
#include "diff/unified.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "diff/myers.hpp"
#include "process/run.hpp"
#include "temp_dir.hpp"

namespace korvane::diff {
namespace {

// GNU diff's rendering of the same pair, the reference the engine must match byte for byte;
// `--minimal` makes it search for a shortest script at any cost.
std::string gnu_diff(const test::TempDir& dir, const std::string& old_text,
                     const std::string& new_text, bool minimal = false, std::size_t context = 3) {
  // The same names are overwritten on each call, so one directory serves all the cases of a test.
  auto old_file = dir.write("old.txt", old_text);
  auto new_file = dir.write("new.txt", new_text);
  // The labels replace the file names and times in the header. They must equal the names the tests
  // pass to unified_diff, or the first two lines would differ.
  std::vector<std::string> args = {"-U" + std::to_string(context), "--label", "a/P", "--label",
                                   "b/P"};
  if (minimal) args.push_back("--minimal");
  args.push_back(old_file.string());
  args.push_back(new_file.string());
  auto ran = process::run(process::Command{"diff", args});
  EXPECT_TRUE(ran) << ran.error().to_string();
  // diff exits with 1 when the files merely differ, so the exit code is not checked; an empty
  // error stream is the sign that it ran well.
  EXPECT_EQ(ran->err.bytes, "");
  return ran->out.bytes;
}

// Both ends are included, and a range whose start lies past its end gives an empty text.
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Lines count from 1. The split lines keep their endings, and the replacement brings its own: an
// empty one deletes the line, and "x\ny\n" puts two lines in its place.
std::string with_line(std::string text, int line, const std::string& replacement) {
  auto lines = split_lines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += static_cast<int>(i) + 1 == line ? replacement : std::string(lines[i]);
  }
  return out;
}

// `patch` applied to `old_text` with `diff`: what it wrote, or a description of its failure.
std::string patched(const test::TempDir& dir, const std::string& old_text,
                    const std::string& diff) {
  auto old_file = dir.write("old.txt", old_text);
  auto patch_file = dir.write("change.diff", diff);
  // A result left from an earlier call must not be read as this one's.
  std::filesystem::remove(dir / "out.txt");
  auto ran = process::run(process::Command{
      "patch",
      {"-s", "-o", (dir / "out.txt").string(), old_file.string(), "-i", patch_file.string()}});
  if (!ran) return "patch did not run: " + ran.error().to_string();
  if (ran->status.code != 0) return "patch failed: " + ran->out.bytes + ran->err.bytes;
  return dir.read("out.txt");
}

// Counts added and deleted lines and leaves out the two header lines. A changed line that looks
// like a header once prefixed, such as a deleted "-- x", would be left out too, so the texts
// counted here contain none.
std::size_t changed_lines(std::string_view diff) {
  std::size_t count = 0;
  for (auto line : split_lines(diff)) {
    if ((line.starts_with('+') && !line.starts_with("+++ ")) ||
        (line.starts_with('-') && !line.starts_with("--- "))) {
      ++count;
    }
  }
  return count;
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
      {"every line changed", numbered(1, 12), numbered(101, 112)},
      {"lines shuffled", "a\nb\nc\nd\ne\nf\ng\nh\n", "e\nc\nh\na\ng\nb\nf\nd\n"},
      {"repeated line inserted into a run", "x\nx\nx\ny\nx\nx\n", "x\nx\nx\nx\ny\nx\nx\n"},
      {"repeated block removed", "{\n}\n{\n}\n{\n}\nend\n", "{\n}\n{\n}\nend\n"},
      {"blank lines between edits", "a\n\nb\n\nc\n\nd\n", "a\n\nB\n\n\nc\nd\n"},
      {"crlf and lf mixed", "a\r\nb\nc\r\n", "a\nb\r\nc\r\nd"},
      {"only the missing final newline differs in a long file", twenty + "x", twenty + "x\n"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = unified_diff(c.old_text, c.new_text, "a/P", "b/P");
    EXPECT_EQ(ours.text, gnu_diff(dir, c.old_text, c.new_text));
  }
}

// Long equal runs at both ends are left out of the line split; changes that slide next to them
// and the context printed around them must still be GNU's, for any context.
TEST(UnifiedDiff, ChangesBesideLongEqualEndsMatchGnuDiff) {
  const std::string a5 = "a\na\na\na\na\n";
  // Where a line is added to a run of equal ones, several scripts are equally short: one more "a"
  // beside five could go in any of six places. The bytes match only if the change slides to the
  // same place as GNU's.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"ax\na\nax\nax\na\na\nax\naxa\na\na\nax\na\na\na\n",
       "ax\na\nax\nax\na\na\nax\nax\na\na\nax\na\na\n"},
      {numbered(1, 100) + "x\nx\nx\n" + numbered(101, 200),
       numbered(1, 100) + "x\nx\n" + numbered(101, 200)},
      {a5 + numbered(1, 100), a5 + "a\n" + numbered(1, 100)},
      {numbered(1, 100) + a5, numbered(1, 100) + a5 + "a\n"},
      {numbered(1, 50) + "end", numbered(1, 50) + "end\n"},
      {numbered(1, 50), numbered(1, 60)},
      {numbered(1, 60), numbered(11, 60)},
      {numbered(1, 40) + "y\n" + numbered(41, 80), numbered(1, 40) + "y\ny\n" + numbered(41, 80)},
  };
  test::TempDir dir;
  for (std::size_t context : {0u, 1u, 2u, 3u, 5u}) {
    // Each pair is compared in both directions, so every insertion is also tested as a deletion.
    for (const auto& [old_text, new_text] : pairs) {
      SCOPED_TRACE(::testing::Message() << "context " << context << "\nold:\n"
                                        << old_text << "\nnew:\n"
                                        << new_text);
      EXPECT_EQ(unified_diff(old_text, new_text, "a/P", "b/P", context).text,
                gnu_diff(dir, old_text, new_text, true, context));
      EXPECT_EQ(unified_diff(new_text, old_text, "a/P", "b/P", context).text,
                gnu_diff(dir, new_text, old_text, true, context));
    }
  }
}

TEST(UnifiedDiff, CountsEveryChangedLine) {
  const std::string twenty = numbered(1, 20);
  auto diff = unified_diff(twenty, with_line(with_line(twenty, 2, "x\ny\n"), 19, ""), "a/f", "b/f");
  EXPECT_EQ(diff.additions, 2u);
  EXPECT_EQ(diff.deletions, 2u);
  // Each header line is 8 characters with its newline, 16 for both.
  EXPECT_EQ(diff.text.substr(0, 16), "--- a/f\n+++ b/f\n");
  auto created = unified_diff("", "1\n2\n3\n", "a/n", "b/n");
  // An empty old side is written as start 0 and length 0.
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
  // The longest common subsequence has 4 characters, so 7 + 6 - 2 * 4 = 5 edits remain. An
  // operation may cover several lines, so lengths are added up, not operations.
  auto ops = diff_lines(split("ABCABBA"), split("CBABAC"));
  std::size_t edits = 0;
  for (const auto& op : ops) edits += op.kind == OpKind::kEqual ? 0 : op.len;
  EXPECT_EQ(edits, 5u);
}

// Random texts over few distinct lines, half of them edits of the other text: wherever GNU's
// script is a shortest one the two print the same bytes, and ours is never longer.
TEST(UnifiedDiff, MatchesGnuDiffOnRandomEdits) {
  std::mt19937 random(20261214);
  test::TempDir dir;
  // The range includes its upper end, so 2 kinds draws from w0, w1 and w2.
  auto word = [&](int kinds) {
    return "w" + std::to_string(std::uniform_int_distribution<int>(0, kinds)(random)) + "\n";
  };
  std::size_t compared = 0;
  for (int round = 0; round < 150; ++round) {
    // The number of kinds cycles by three and the way the new text is made by two, so six rounds
    // cover every pairing.
    const int kinds = std::array{2, 5, 20}[round % 3];
    std::string old_text;
    for (int i = std::uniform_int_distribution<int>(0, 60)(random); i > 0; --i) {
      old_text += word(kinds);
    }
    std::string new_text;
    if (round % 2 == 0) {
      auto lines = split_lines(old_text);
      std::vector<std::string> edited(lines.begin(), lines.end());
      for (int edits = std::uniform_int_distribution<int>(1, 5)(random); edits > 0; --edits) {
        // The position may equal the size, which is a valid place to insert but not to erase; the
        // erase below moves it back to the last line. Its check for an empty list comes first,
        // since size() - 1 would wrap around at zero.
        const auto at = std::uniform_int_distribution<std::size_t>(0, edited.size())(random);
        if (random() % 2 == 0) {
          edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), word(kinds));
        } else if (!edited.empty()) {
          edited.erase(edited.begin() +
                       static_cast<std::ptrdiff_t>(std::min(at, edited.size() - 1)));
        }
      }
      for (const auto& line : edited) new_text += line;
    } else {
      for (int i = std::uniform_int_distribution<int>(0, 60)(random); i > 0; --i) {
        new_text += word(kinds);
      }
    }
    SCOPED_TRACE(::testing::Message() << "old:\n" << old_text << "\nnew:\n" << new_text);
    const auto ours = unified_diff(old_text, new_text, "a/P", "b/P");
    const std::string theirs = gnu_diff(dir, old_text, new_text);
    ASSERT_LE(changed_lines(ours.text), changed_lines(theirs));
    // Bytes are compared only when GNU's script is as short as ours; a longer one is a different
    // script.
    if (changed_lines(ours.text) == changed_lines(theirs)) {
      ++compared;
      ASSERT_EQ(ours.text, theirs);
    }
  }
  // Keeps the test from passing on hardly any comparisons: more than 120 of the 150 rounds must
  // have compared bytes.
  EXPECT_GT(compared, 120u);
}

// GNU diff drops lines that match many others from the search when unmatched lines surround
// them, which can cost it the shortest script; ours stays shortest and prints what GNU prints
// when told to find the shortest.
TEST(UnifiedDiff, StaysShortestWhereGnuDiffGivesUp) {
  // The old text has a single x among seven lines. Keeping it costs 6 deletions and 5 additions,
  // 11 in all; a script that misses it costs 7 + 6 = 13.
  const std::string old_text = "u1\nu2\nu3\nx\nu4\nu5\nu6\n", new_text = "x\nx\nx\nx\nx\nx\n";
  test::TempDir dir;
  auto ours = unified_diff(old_text, new_text, "a/P", "b/P");
  EXPECT_GT(changed_lines(gnu_diff(dir, old_text, new_text)), changed_lines(ours.text));
  EXPECT_EQ(ours.text, gnu_diff(dir, old_text, new_text, /*minimal=*/true));
  EXPECT_EQ(ours.deletions, 6u);
  EXPECT_EQ(ours.additions, 5u);
}

// Texts large enough that the search turns to the sparse method: the script is still a
// shortest one (as long as the one GNU diff finds with `--minimal`) and `patch` turns the old
// text into the new.
TEST(UnifiedDiff, LargeRandomPairsAreShortestAndApply) {
  std::mt19937 random(7);
  test::TempDir dir;
  auto random_text = [&](int lines, int kinds) {
    // Here the upper end is kinds - 1, so there are exactly that many different lines.
    std::uniform_int_distribution<int> word(0, kinds - 1);
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line " + std::to_string(word(random)) + "\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string old_text, new_text;
  };
  // Few kinds give each line very many matches, many kinds only a few, so the search meets both
  // extremes. Braced initialisers run from left to right, so the seed settles which text each case
  // gets.
  const Case cases[] = {
      {"5000 lines of 300 kinds", random_text(5000, 300), random_text(5000, 300)},
      {"4000 against 3000 lines of 1000 kinds", random_text(4000, 1000), random_text(3000, 1000)},
      {"3000 lines of 3 kinds", random_text(3000, 3), random_text(3000, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto diff = unified_diff(c.old_text, c.new_text, "a/P", "b/P");
    // Only the lengths are compared, since two shortest scripts need not be the same; patch then
    // shows that ours is correct.
    EXPECT_EQ(diff.additions + diff.deletions,
              changed_lines(gnu_diff(dir, c.old_text, c.new_text, /*minimal=*/true)));
    EXPECT_EQ(patched(dir, c.old_text, diff.text), c.new_text);
  }
}

// A shuffle of distinct lines: the shortest script keeps a longest increasing run of the old
// positions, found here by patience sorting.
TEST(UnifiedDiff, LargeShuffleIsShortestAndApplies) {
  constexpr int kLines = 20000;
  std::vector<int> order(kLines);
  for (int i = 0; i < kLines; ++i) order[static_cast<std::size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  std::string old_text, new_text;
  for (int i = 0; i < kLines; ++i) old_text += "line " + std::to_string(i) + "\n";
  for (int i : order) new_text += "line " + std::to_string(i) + "\n";
  // Each number replaces the first pile top that is not smaller, or opens a new pile at the end,
  // so the tops stay sorted for the binary search. For 3, 1, 2 the tops go [3], [1], [1, 2]: two
  // piles, and the longest increasing run, 1 then 2, has two members. Only the number of piles
  // matters; the tops themselves need not form such a run.
  std::vector<int> piles;
  for (int i : order) {
    auto at = std::lower_bound(piles.begin(), piles.end(), i);
    if (at == piles.end()) {
      piles.push_back(i);
    } else {
      *at = i;
    }
  }
  auto diff = unified_diff(old_text, new_text, "a/P", "b/P");
  // All lines are distinct, so each one outside the kept run is deleted once and added once, which
  // makes the two counts equal.
  EXPECT_EQ(diff.deletions, kLines - piles.size());
  EXPECT_EQ(diff.additions, kLines - piles.size());
  test::TempDir dir;
  EXPECT_EQ(patched(dir, old_text, diff.text), new_text);
}

// 200,000 lines with an edit every few lines, some of them copies of nearby lines.
TEST(UnifiedDiff, LargeEditedFileApplies) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> kind(0, 4), step(1, 40);
  std::string old_text, new_text, previous;
  // The first edit comes at index 1 or later, so the previous line is already set when a case
  // below copies it.
  int next_edit = step(random);
  for (int i = 0; i < 200000; ++i) {
    // The text repeats every 5000 lines, so each line occurs 40 times in the old text and has many
    // false partners.
    const std::string line = "line " + std::to_string(i % 5000) + "\n";
    old_text += line;
    if (i == next_edit) {
      next_edit += step(random);
      // The edits are, in order: replace the line, drop it, repeat the old line before it, insert
      // a new line before it, and double it.
      switch (kind(random)) {
        case 0:
          new_text += "changed\n";
          break;
        case 1:
          break;
        case 2:
          new_text += previous + line;
          break;
        case 3:
          new_text += "new\n" + line;
          break;
        default:
          new_text += line + line;
          break;
      }
    } else {
      new_text += line;
    }
    // This is the line of the old text, even where the new text changed or dropped it.
    previous = line;
  }
  auto diff = unified_diff(old_text, new_text, "a/P", "b/P");
  test::TempDir dir;
  // The round trip proves the script correct but not shortest; the tests above check length on
  // smaller texts.
  EXPECT_EQ(patched(dir, old_text, diff.text), new_text);
}

TEST(UnifiedDiff, RandomPairsRoundTripThroughPatch) {
  std::mt19937 random(20261213);
  test::TempDir dir;
  auto random_text = [&](int max_lines) {
    std::uniform_int_distribution<int> count(0, max_lines), word(0, 5), coin(0, 9);
    std::string text;
    int lines = count(random);
    for (int i = 0; i < lines; ++i) text += "w" + std::to_string(word(random)) + "\n";
    // About one text in ten that is not empty loses its final newline, so patch also has to follow
    // the marker for a missing one.
    if (!text.empty() && coin(random) == 0) text.pop_back();
    return text;
  };
  for (int round = 0; round < 150; ++round) {
    std::string old_text = random_text(40);
    std::string new_text = random_text(40);
    SCOPED_TRACE(::testing::Message() << "old:\n" << old_text << "\nnew:\n" << new_text);
    auto diff = unified_diff(old_text, new_text, "a/P", "b/P");
    // Equal texts, two empty ones included, must give no output at all, not even a header, and
    // leave patch nothing to apply.
    if (old_text == new_text) {
      EXPECT_EQ(diff.text, "");
      continue;
    }
    auto old_file = dir.write("old.txt", old_text);
    auto patch_file = dir.write("change.diff", diff.text);
    // Removed first, so that the text read below can only come from this round's patch.
    std::filesystem::remove(dir / "out.txt");
    auto ran = process::run(process::Command{
        "patch",
        {"-s", "-o", (dir / "out.txt").string(), old_file.string(), "-i", patch_file.string()}});
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_EQ(ran->status.code, 0) << ran->out.bytes << ran->err.bytes << diff.text;
    ASSERT_EQ(dir.read("out.txt"), new_text) << diff.text;
  }
}

}  // namespace
}  // namespace korvane::diff
