// Tags and wiki-link targets found in note content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/notes/links.hpp"

namespace korvane::notes::storage {
namespace {

using Texts = std::vector<std::string>;

// The expected lists are written as the extractors return them: sorted and without duplicates,
// with link targets in lower case and tags in their own case. `PrintTo` makes a failing case show
// its name.
struct ExtractCase {
  std::string name;
  std::string content;
  Texts tags;
  Texts links;
  friend void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }
};

class ExtractTest : public ::testing::TestWithParam<ExtractCase> {};

// Both extractors read the same content, so a case for tags also shows that no link is found in
// it, and the other way round.
TEST_P(ExtractTest, FindsTagsAndLinks) {
  const ExtractCase& c = GetParam();
  EXPECT_EQ(extract_tags(c.content), c.tags);
  EXPECT_EQ(extract_wiki_links(c.content), c.links);
}

// A tag needs a character right after its marker: `## Heading` gives none, but `##deep` gives
// `deep`, because a marker may itself precede one. Only ASCII continues a tag, so `#café` ends at
// `caf`. A fence line hides itself and all that follows up to the next fence line of either kind,
// or to the end if there is none. In a link the part before the first bar is the target; it is
// trimmed and lowercased, and a blank one is dropped.
INSTANTIATE_TEST_SUITE_P(
    Content, ExtractTest,
    ::testing::Values(
        ExtractCase{"TagAtLineStart", "#ideas for later", {"ideas"}, {}},
        ExtractCase{"FullStopEndsTag", "see #work/q3-plan.", {"work/q3-plan"}, {}},
        ExtractCase{"LetterBeforeMarker", "a#b", {}, {}},
        ExtractCase{"SlashBeforeMarker", "path/#x", {}, {}},
        ExtractCase{"HeadingIsNoTag", "## Heading", {}, {}},
        ExtractCase{"FirstMarkerPrecedesSecond", "##deep", {"deep"}, {}},
        ExtractCase{"CaseKept", "#memo and #Memo", {"Memo", "memo"}, {}},
        // The search goes on in the whole line: '^' is the line's start, not the last match's end.
        ExtractCase{"StartOnlyAtLineStart", "#a#b", {"a"}, {}},
        ExtractCase{"EachLineHasItsStart", "x\n#a\r\n#b", {"a", "b"}, {}},
        ExtractCase{"BackslashDoesNotEscape", "\\#x", {"x"}, {}},
        ExtractCase{"InlineCodeScanned", "use `#code` here", {"code"}, {}},
        ExtractCase{"NonAsciiBeforeMarker", "\xC3\xA9#x", {"x"}, {}},
        ExtractCase{"NonAsciiEndsTag", "#caf\xC3\xA9", {"caf"}, {}},
        ExtractCase{"DistinctAndSorted", "#b #a #b [[z]] [[y]] [[z]]", {"a", "b"}, {"y", "z"}},
        ExtractCase{"FencedBlockSkipped",
                    "```\n#hidden [[Hidden]]\n```\n#shown [[Shown]]",
                    {"shown"},
                    {"shown"}},
        ExtractCase{"FenceLineYieldsNothing", "``` #lang [[x]]\n```", {}, {}},
        ExtractCase{"IndentedTildeFence", "  ~~~\n#hidden\n  ~~~\n#after", {"after"}, {}},
        ExtractCase{"AnyFenceKindCloses", "```\n#hidden\n~~~\n#after", {"after"}, {}},
        ExtractCase{"UnclosedFenceHidesRest", "#before\n```\n#a\n#b", {"before"}, {}},
        ExtractCase{"LinkAndAliasOneTarget",
                    "[[Project Plan]] and [[project plan|the plan]]",
                    {},
                    {"project plan"}},
        ExtractCase{"LinkTrimmed", "[[ Spaced ]]", {}, {"spaced"}},
        ExtractCase{"BlankLinkIgnored", "[[ ]]", {}, {}},
        ExtractCase{"SectionMarkerBreaksLink", "[[Note#Section]]", {}, {}},
        ExtractCase{"UnicodeLowercase", "[[\xC3\x84rger]]", {}, {"\xC3\xA4rger"}},
        ExtractCase{"AliasMayHoldBar", "[[a|b|c]] [[d]]", {}, {"a", "d"}},
        ExtractCase{"EmptyContent", "", {}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::notes::storage
