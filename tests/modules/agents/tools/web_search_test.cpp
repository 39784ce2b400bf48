// web_search against a loopback server that serves result pages in the engine's markup.
#include "modules/agents/tools/web_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/dump.hpp"
#include "page_server.hpp"
#include "recording_timer.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::closed_port;
using test_support::PageServer;
using test_support::RecordingTimer;

// Binary mode keeps the file's bytes as they are. A file that cannot be opened yields an empty
// string and no error, so a missing fixture shows up later as a failed comparison.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, as an empty text is found at every position and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A page of `count` results, each with its own snippet of `snippet_size` letters.
std::string result_page(int count, std::size_t snippet_size = 10) {
  std::string page = "<html><body><ol id=\"b_results\">";
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    page += "<li class=\"b_algo\"><h2><a href=\"https://site" + n + ".example/\">Result " + n +
            "</a></h2><div class=\"b_caption\"><p class=\"b_lineclamp2\">" + n + " " +
            std::string(snippet_size, 's') + "</p></div></li>\n";
  }
  return page + "</ol></body></html>";
}

// Each test gets its own server, root directory and timer. One route serves every test, and the
// query text chooses the answer, so a test picks its page by the words it searches for.
class WebSearchTest : public ::testing::Test {
 protected:
  WebSearchTest() {
    std::string recorded = read_all(fs::path(KORVANE_FIXTURES_DIR) / "web_search" / "results.html");
    // The recorded page holds a placeholder where the server's own address belongs. The address
    // differs between runs, so it is filled in here, before the handler copies the page.
    replace_all(recorded, "{{origin}}", server_.url());
    // The page is captured by value because the handler runs after the constructor's local
    // variable is gone. The route is registered before `start()`, so no request can meet a server
    // without it.
    server_.routes().Get(
        "/search", [recorded](const httplib::Request& req, httplib::Response& res) {
          const std::string q = req.get_param_value("q");
          if (q == "busy") {
            res.status = 503;
            res.set_content("try later", "text/plain");
          } else if (q == "robot") {
            res.set_content("<html><body><h2>Are you a robot?</h2></body></html>", "text/html");
          } else if (q == "many") {
            res.set_content(result_page(25), "text/html; charset=utf-8");
          } else if (q == "long") {
            res.set_content(result_page(20, 1000), "text/html");
          } else if (q == "latin") {
            // The single byte E9 is é in ISO-8859-1 but is not valid UTF-8, so the title comes out
            // right only if the charset in the header is honoured.
            res.set_content("<h2><a href=\"https://latin.example/\">Caf\xe9</a></h2>",
                            "text/html; charset=ISO-8859-1");
          } else {
            res.set_content(recorded, "text/html; charset=utf-8");
          }
        });
    server_.start();
  }

  // Builds a new tool for each call, with the shared timer. Without `max` the tool's own default
  // count applies.
  tl::expected<std::string, WebSearchError> search(std::string query,
                                                   std::optional<std::uint64_t> max = {}) {
    return WebSearch(root_.path().string(), server_.url("/search"), timer_)
        .call(WebSearchArgs{std::move(query), max});
  }

  PageServer server_;
  test::TempDir root_;
  // Shared with the tool, so that a test can read afterwards which waits the tool asked for.
  std::shared_ptr<RecordingTimer> timer_ = std::make_shared<RecordingTimer>();
};

TEST_F(WebSearchTest, RecordedResultPageRendersExactly) {
  auto result = search("  rust \"async\" traits\n");
  ASSERT_TRUE(result) << result.error().to_string();
  // The blanks and the newline around the query are gone, and its quotes are escaped in the
  // heading. Results 2 and 3 both appear although their snippets are equal. The last result has no
  // snippet but still gets its line of three spaces, so each entry has the same shape.
  EXPECT_EQ(*result,
            "Bing results for \"rust \\\"async\\\" traits\"\n\n"
            "1. Example \"Docs\" & more\n"
            "   https://example.org/docs?q=1&x=2\n"
            "   Jan 5, 2026 &#0183; Snippet one & more\n\n"
            "2. Plain result\n"
            "   https://plain.example.com/page\n"
            "   Shared snippet text\n\n"
            "3. Second's page\n"
            "   http://second.example.net/\n"
            "   Shared snippet text\n\n"
            "4. Last\n"
            "   https://last.example/\n"
            "   \n\n");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/search?q=rust+%22async%22+traits&mkt=en-US&setlang=en");
  auto header = [&](const char* name) { return requests[0].headers.find(name)->second; };
  EXPECT_EQ(header("Accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_TRUE(header("User-Agent").starts_with("Mozilla/5.0 (Macintosh;"));
}

TEST_F(WebSearchTest, QueryIsFormEncoded) {
  // C3 A9 is é in UTF-8, and each of the two bytes is encoded on its own. A literal plus must
  // become `%2B`, since a bare plus stands for a space in form encoding.
  ASSERT_TRUE(search("c++ & rust \xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(server_.requests().at(0).target,
            "/search?q=c%2B%2B+%26+rust+%C3%A9t%C3%A9&mkt=en-US&setlang=en");
}

TEST_F(WebSearchTest, ResultCountIsClampedToOneThroughTwenty) {
  // Zero is raised to one; it means neither "no results" nor "use the default".
  auto one = search("many", 0);
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(*one, "Bing results for \"many\"\n\n1. Result 1\n   https://site1.example/\n   1 " +
                      std::string(10, 's') + "\n\n");
  // The page offers 25 results, so it is the limit of 20 and not the end of the page that stops
  // the list.
  auto twenty = search("many", 50);
  ASSERT_TRUE(twenty);
  EXPECT_NE(twenty->find("\n20. Result 20\n"), std::string::npos);
  EXPECT_EQ(twenty->find("21. "), std::string::npos);
  // With no count given the list stops at 8.
  auto standard = search("many");
  ASSERT_TRUE(standard);
  EXPECT_NE(standard->find("\n8. Result 8\n"), std::string::npos);
  EXPECT_EQ(standard->find("9. "), std::string::npos);
}

TEST_F(WebSearchTest, FailuresGiveTheirTexts) {
  auto busy = search("busy");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(),
            "web_search error: http status: HTTP status server error (503 Service Unavailable) "
            "for url (" +
                server_.url("/search?q=busy&mkt=en-US&setlang=en") + ")");
  // This page has a heading but no link in it, so nothing is parsed. That is reported as an error,
  // not as an empty list, because the caller could mistake an empty list for a search without
  // matches.
  auto robot = search("robot");
  ASSERT_FALSE(robot);
  EXPECT_EQ(robot.error().to_string(),
            "web_search error: no results parsed \u2014 Bing may have served a bot-check or "
            "changed its HTML structure");
  auto empty = search(" \t\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "web_search error: query is empty");
  // The two requests are those of `busy` and `robot`, one each: a 503 answer is not tried again,
  // and a blank query fails before anything is sent.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(timer_->waits.empty());
}

TEST_F(WebSearchTest, RefusedConnectionIsTriedFourTimes) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(closed_port()) + "/search";
  auto result = WebSearch(root_.path().string(), endpoint, timer_).call(WebSearchArgs{"x", {}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().to_string().starts_with("web_search error: request failed: Failed to connect"))
      << result.error().to_string();
  // Four attempts have three waits between them, each twice the one before. Nothing is waited
  // after the last failure.
  EXPECT_EQ(timer_->waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000),
                                                      milliseconds(4000)}));
}

TEST_F(WebSearchTest, DeclaredCharacterSetIsDecoded) {
  auto result = search("latin");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_NE(result->find("1. Caf\xc3\xa9\n"), std::string::npos) << *result;
}

TEST_F(WebSearchTest, LongListSpillsIntoTheOutputDirectory) {
  // Twenty snippets of 1000 letters make more than 20000 characters, which is over what the tool
  // returns directly.
  auto result = search("long", 20);
  ASSERT_TRUE(result) << result.error().to_string();
  const std::string prefix = "too big to return, written into file ";
  ASSERT_TRUE(result->starts_with(prefix)) << result->substr(0, 200);
  // The reply is the prefix, the path and 8 closing characters, so the length of the path is the
  // whole size less the prefix and those 8. A change of the closing text must be matched here.
  const fs::path file = result->substr(prefix.size(), result->size() - prefix.size() - 8);
  EXPECT_EQ(file.parent_path(), root_.path() / ".korvaneos" / "output");
  EXPECT_TRUE(file.filename().string().find("-web_search-") != std::string::npos);
  const std::string list = read_all(file);
  EXPECT_TRUE(list.starts_with("Bing results for \"long\"\n\n1. Result 1\n"));
  // The last entry is there with its full snippet, so the file holds the list uncut.
  EXPECT_TRUE(list.ends_with("20. Result 20\n   https://site20.example/\n   20 " +
                             std::string(1000, 's') + "\n\n"));
}

TEST(WebSearchParts, EntitiesTextAndQuotedQuery) {
  // `&amp;` is decoded before the others, so `&amp;quot;` turns into `&quot;` and then into a
  // quote. An entity that is not known, here `&copy;`, stays as written.
  EXPECT_EQ(decode_entities("&amp;quot;a&amp;lt;&gt;&#x27;&#39;&nbsp;&copy;"), "\"a<>'' &copy;");
  EXPECT_EQ(clean_text("  <b>bold</b>\n<i>x &amp; y</i>  "), "bold\nx & y");
  // Only the space becomes a plus. The marks `-._~` stay as they are, while the slash is encoded.
  EXPECT_EQ(percent_encode_form("a+b c&d-._~/"), "a%2Bb+c%26d-._~%2F");
  // Control characters without a short escape are written as their code point in hex, and that
  // includes U+0085, which is two bytes in UTF-8. The é and the apostrophe pass unchanged. An
  // empty list still gives the heading.
  EXPECT_EQ(render("a\"b\\c\td\re\nf\x01g\x7fh\xc2\x85i \xc3\xa9'", {}),
            "Bing results for \"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{7f}h\\u{85}i \xc3\xa9'\"\n\n");
  EXPECT_EQ(render("q", {{" T ", " https://u/ ", ""}}),
            "Bing results for \"q\"\n\n1. T\n   https://u/\n   \n\n");
}

TEST(WebSearchParts, RedirectLinksAndTheEngineOrigin) {
  // "https://example.com/a?b" in URL-safe base64 without padding, behind the "a1" mark.
  const std::string page =
      "<h2><a href=\"https://www.bing.com/ck/a?p=1&amp;u=a1aHR0cHM6Ly9leGFtcGxlLmNvbS9hP2I&amp;"
      "ntb=1\">Decoded</a></h2>"
      "<h2><a href=\"https://www.bing.com/ck/a?u=a1aHR0cHM6Ly9leGFtcGxlLmNvbS9hP2I=\">Padded</a>"
      "</h2>"
      "<h2><a href=\"http://www.bing.com/news\">News</a></h2>"
      "<h2><a href=\"https://www.bing.com.evil.example/\">Lookalike</a></h2>"
      "<h2><a href=\"https://other.example/?u=notbase64!\">Kept</a></h2>";
  // The target is read from the `u` parameter, even where `&amp;` stands before it. The news link
  // is dropped because its host is the engine's own; the lookalike stays because the whole host is
  // compared, not its beginning. A `u` on another host is left alone.
  const std::vector<SearchResult> expected = {
      {"Decoded", "https://example.com/a?b", ""},
      {"Lookalike", "https://www.bing.com.evil.example/", ""},
      {"Kept", "https://other.example/?u=notbase64!", ""},
  };
  EXPECT_EQ(parse_results(page, 20, "www.bing.com"), expected);
  // Dropped links do not use up the limit: the second link on the page is not in the list above,
  // yet two results still come back.
  EXPECT_EQ(parse_results(page, 2, "www.bing.com").size(), 2u);
}

TEST(WebSearchTool, DefinitionAndArgumentErrors) {
  WebSearch tool("/");
  const auto definition = tool.definition("");
  EXPECT_EQ(definition.name, "web_search");
  EXPECT_TRUE(definition.description.ends_with("latch onto the wrong sense of a word."));
  EXPECT_NE(definition.description.find("result. \n\nTips"), std::string::npos);
  // The text is compared exactly, so the order of the keys counts too. The range 1 to 20 and the
  // default of 8 repeat what the clamping test expects, and must change together with it.
  EXPECT_EQ(quorl::json::dump(definition.parameters),
            R"({"type":"object","required":["query"],"properties":{"query":{"type":"string",)"
            R"("description":"Natural-language search query."},"max_results":{"type":"integer",)"
            R"("minimum":1,"maximum":20,"description":"Maximum number of results to return. )"
            R"(Defaults to 8."}},"additionalProperties":false})");
  const auto dyn = quorl::tool::make_tool_dyn(WebSearch("/"));
  auto missing = dyn->call(R"({"max_results":3})", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("JsonError: missing field `query`"))
      << missing.error().to_string();
  // The count is unsigned, so -1 already fails when the arguments are read; it is not raised to 1
  // as zero is.
  auto negative = dyn->call(R"({"query":"x","max_results":-1})", {});
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().is_json_error()) << negative.error().to_string();
  // An array gives the fields by position, query first, and null leaves the count unset. The
  // arguments are therefore accepted, and the error comes from the tool itself, with the wrapper's
  // prefix.
  auto empty = dyn->call(R"(["  ", null])", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "ToolCallError: web_search error: query is empty");
}

}  // namespace
}  // namespace korvane::agents::tools
