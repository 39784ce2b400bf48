/*
 * Checks the conversion of HTML into plain text and the guard against extreme nesting. A table of
 * cases runs small documents through render_html_text at a width of 100 and compares the whole
 * output. Separate tests cover line wrapping and nesting_may_exceed, which judges from the markup
 * whether elements could nest deeper than a limit. The two functions meet where a document nested
 * too deeply makes the renderer return no value instead of text.
 */
#include "modules/agents/tools/html_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::agents::tools {
namespace {

struct RenderCase {
  std::string name;
  std::string html;
  std::string text;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
  // messages instead of the bytes of the struct.
  friend void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }
};

class HtmlText : public ::testing::TestWithParam<RenderCase> {};

TEST_P(HtmlText, RendersPlainText) {
  const auto& c = GetParam();
  // The result is an optional, and one without a value does not equal an empty string. The
  // EmptyDocument case therefore demands an empty text, not a refusal.
  EXPECT_EQ(render_html_text(c.html, 100), c.text);
}

// The last argument turns the case names into test names, so they must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlText,
    ::testing::Values(
        RenderCase{"ScriptsStylesAndHeadDropped",
                   "<html><head><title>T</title><style>p{color:red}</style>"
                   "<script>var secret = 1;</script></head><body><p>Visible "
                   "<b>bold</b>\n  text.</p><noscript>enable js</noscript>"
                   "<script>alert('x')</script></body></html>",
                   "Visible bold text.\n"},
        RenderCase{"HiddenContentDropped",
                   "<div>a</div><div hidden>b</div><div style=\"display: none\">c</div>"
                   "<span aria-hidden=\"true\">d</span><div style=\"VISIBILITY:hidden\">e</div>"
                   "<input type=hidden value=f><div>g</div>",
                   "a\ng\n"},
        RenderCase{"BlocksParagraphsAndBreaks",
                   "<h1>Title</h1><p>One</p><p>Two<br>lines</p><div>div a</div><div>div "
                   "b</div>text<br><br>after",
                   "Title\n\nOne\n\nTwo\nlines\n\ndiv a\ndiv b\ntext\n\nafter\n"},
        RenderCase{"Lists",
                   "<ul><li>apple</li><li>pear<ol><li>one</li><li>two</li></ol></li></ul>"
                   "<ol start=\"7\"><li>seven</li><li>eight</li></ol>",
                   "* apple\n* pear\n  1. one\n  2. two\n\n7. seven\n8. eight\n"},
        RenderCase{"LinksInline",
                   "<p>See <a href=\"https://example.org/doc\">the docs</a>, "
                   "<a href=\"https://example.org\">https://example.org</a>, "
                   "<a href=\"#top\">top</a> and <a href=\"javascript:void(0)\">js</a>.</p>",
                   "See the docs (https://example.org/doc), https://example.org, top and js.\n"},
        RenderCase{"PreformattedKept",
                   "<p>Code:</p><pre>\nint main() {\n  return  0;\n}\n</pre><p>after</p>",
                   "Code:\n\nint main() {\n  return  0;\n}\n\nafter\n"},
        RenderCase{"TableRows",
                   "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>",
                   "a | b\n1 | 2\n"},
        RenderCase{"EntitiesDecoded", "<p>&lt;tag&gt; &amp; &quot;q&quot; caf&eacute;</p>",
                   "<tag> & \"q\" caf\xc3\xa9\n"},
        RenderCase{"EmptyDocument", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(HtmlTextWrap, WrapsAtTheWidthAndIndentsItemContinuations) {
  std::vector<std::string> words;
  // The modulo keeps the number to one digit, so each word is five characters long and the line
  // lengths can be worked out.
  for (int i = 0; i < 30; ++i) words.push_back("word" + std::to_string(i % 10));
  // Joins the words from index from up to, but not including, index to, with single spaces.
  auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i > from ? " " : "") + words[i];
    return out;
  };
  const std::string all = join(0, 30);
  // Sixteen five-letter words take 95 columns; a seventeenth would pass 100.
  EXPECT_EQ(
      render_html_text("<p>" + all + "</p><ul><li>" + all + "</li></ul>", 100),
      join(0, 16) + "\n" + join(16, 30) + "\n\n* " + join(0, 16) + "\n  " + join(16, 30) + "\n");
  // At 170 characters the URL is wider than the line. It is not broken but gets a line of its own.
  const std::string url = "https://example.org/" + std::string(150, 'a');
  EXPECT_EQ(render_html_text("<p>go " + url + " now</p>", 100), "go\n" + url + "\nnow\n");
}

TEST(HtmlTextNesting, DeepNestingIsRefusedAndOrdinaryPagesAreNot) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  EXPECT_TRUE(nesting_may_exceed(deep, 2000));
  // The renderer takes no nesting limit from the caller; it refuses this depth by itself.
  EXPECT_EQ(render_html_text(deep, 100), std::nullopt);

  std::string closed;
  // The div and span are closed in each round. The p and li have no end tags and br takes none,
  // yet 5000 rounds must not add up to a depth of 2000.
  for (int i = 0; i < 5000; ++i) closed += "<div><span>x</span></div><p>para<li>item<br>";
  EXPECT_FALSE(nesting_may_exceed(closed, 2000));

  // End tags the parser would ignore do not lower the count.
  std::string stray;
  for (int i = 0; i < 3000; ++i) stray += "<div></span>";
  EXPECT_TRUE(nesting_may_exceed(stray, 2000));
  std::string across_table;
  // The end tag stands inside a table cell and cannot close the div outside the table, so each
  // round leaves that div open.
  for (int i = 0; i < 3000; ++i) across_table += "<div><table><td></div>";
  EXPECT_TRUE(nesting_may_exceed(across_table, 2000));

  // Markup inside scripts and comments is text.
  EXPECT_FALSE(
      nesting_may_exceed("<script>" + deep + "</script><style>" + deep + "</STYLE>", 2000));
  EXPECT_FALSE(nesting_may_exceed("<!-- " + deep + " -->", 2000));
  std::string hidden_closers;
  // The only </div> is script text. Counting it as an end tag would make each round look balanced
  // and hide 3000 open divs.
  for (int i = 0; i < 3000; ++i) hidden_closers += "<div><script>\"</div>\"</script>";
  EXPECT_TRUE(nesting_may_exceed(hidden_closers, 2000));
}

}  // namespace
}  // namespace korvane::agents::tools
