/*
 * Checks the glob matcher against a table of patterns and the reader of git's excludes-file
 * setting against short config texts. Each table row is matched twice, with and without kPathname,
 * because the flag decides whether wildcards may match a slash. A separate stress case guards the
 * matcher's stack use and running time. The tests share no state and create no files, so they can
 * run in any order.
 */
#include "walk/wildmatch.hpp"

#include <gtest/gtest.h>

#include "walk/git_environment.hpp"

namespace korvane::walk {
namespace {

// The two answers differ only where a wildcard would have to match a slash: "a?b" on "a/b" is
// false with kPathname and true without. A new row needs both answers.
struct Case {
  const char* name;
  const char* pattern;
  const char* text;
  bool pathname_match;  // with kPathname
  bool plain_match;     // with kNone

  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class Wildmatch : public ::testing::TestWithParam<Case> {};

TEST_P(Wildmatch, AnswersAsGit) {
  const Case& c = GetParam();
  EXPECT_EQ(wildmatch(c.pattern, c.text, WildFlags::kPathname), c.pathname_match);
  EXPECT_EQ(wildmatch(c.pattern, c.text, WildFlags::kNone), c.plain_match);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Wildmatch,
    ::testing::Values(Case{"Literal", "foo", "foo", true, true},
                      Case{"LiteralDiffers", "foo", "bar", false, false},
                      Case{"Question", "???", "foo", true, true},
                      Case{"QuestionTooShort", "??", "foo", false, false},
                      Case{"QuestionNotSlash", "a?b", "a/b", false, true},
                      Case{"StarStaysInComponent", "foo/*", "foo/bar/baz", false, true},
                      Case{"StarInComponent", "foo/*", "foo/bar", true, true},
                      Case{"StarBacktracks", "*ob*a*r*", "foobar", true, true},
                      Case{"StarSuffix", "*ab", "aaaaaaabababab", true, true},
                      Case{"LeadingStarStarNoDirectory", "**/foo", "foo", true, true},
                      Case{"LeadingStarStarDirectories", "**/foo", "a/b/foo", true, true},
                      Case{"MiddleStarStarNoDirectory", "a/**/b", "a/b", true, true},
                      Case{"MiddleStarStarDirectories", "a/**/b", "a/x/y/b", true, true},
                      Case{"TrailingStarStar", "a/**", "a/x/y", true, true},
                      Case{"TrailingStarStarNotItself", "a/**", "a", false, false},
                      Case{"UndelimitedStarStarIsOneStar", "a**b", "ax/yb", false, true},
                      Case{"UndelimitedStarStarInComponent", "a**b", "axyb", true, true},
                      Case{"Range", "[a-c]x", "bx", true, true},
                      Case{"NegatedRange", "[!a-c]x", "bx", false, false},
                      Case{"CaretNegates", "[^a-c]x", "dx", true, true},
                      Case{"BracketFirstIsMember", "[]]", "]", true, true},
                      Case{"ClassNeverSlash", "a[/]b", "a/b", false, true},
                      Case{"PosixDigit", "[[:digit:]]x", "5x", true, true},
                      Case{"PosixDigitMiss", "[[:digit:]]x", "ax", false, false},
                      Case{"PosixUnknownNeverMatches", "[[:bogus:]]", "a", false, false},
                      Case{"UnclosedClassNeverMatches", "[ab", "a", false, false},
                      Case{"EscapedStar", "\\*", "*", true, true},
                      Case{"EscapedStarIsLiteral", "\\*", "a", false, false},
                      Case{"EscapedHash", "\\#x", "#x", true, true},
                      Case{"TrailingBackslashNeverMatches", "a\\", "a", false, false},
                      Case{"CaseMatters", "ABC", "abc", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The pattern demands 100000 letters a and the text has 5000 followed by a b, so it cannot match.
// A matcher that recursed for each star could overflow the stack, and one that retried each
// combination of stars would not finish.
TEST(Wildmatch, ManyStarsEndWithoutExhaustingTheStack) {
  std::string pattern;
  for (int i = 0; i < 100000; ++i) pattern += "*a";
  EXPECT_FALSE(wildmatch(pattern, std::string(5000, 'a') + "b", WildFlags::kPathname));
}

TEST(GitConfig, ExcludesFileSettingIsReadAsGitReadsIt) {
  const std::filesystem::path home = "/home/u";
  EXPECT_EQ(excludes_file_setting("[core]\n\texcludesfile = /x/ignore\n", home), "/x/ignore");
  // Section and key ignore case, the quotes keep the inner space, ~ becomes the given home, and
  // the comment after the value is cut off.
  EXPECT_EQ(excludes_file_setting("[CORE]\nExcludesFile=\"~/a b\" # note\n", home), "/home/u/a b");
  // A later value replaces an earlier one, as git does for settings with a single value.
  EXPECT_EQ(excludes_file_setting("[core]\nexcludesFile = /a\nexcludesFile = /b\n", home), "/b");
  // A subsection such as [core "x"] is not [core], and the same key under another section does not
  // count, so there is no setting at all.
  EXPECT_EQ(
      excludes_file_setting("[core \"x\"]\nexcludesFile = /a\n[user]\nexcludesFile = /b\n", home),
      std::nullopt);
  // Both comment signs hide a whole line, here the section header as well as the key.
  EXPECT_EQ(excludes_file_setting("; [core]\n# excludesFile = /a\n", home), std::nullopt);
}

}  // namespace
}  // namespace korvane::walk
