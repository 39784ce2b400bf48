// fetch against a loopback web server.
#include "modules/agents/tools/fetch.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "compressed.hpp"
#include "json/dump.hpp"
#include "mock_provider.hpp"
#include "page_server.hpp"
#include "recording_timer.hpp"
#include "temp_dir.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {
namespace {

namespace fs = std::filesystem;
using test_support::closed_port;
using test_support::PageServer;
using test_support::RecordingTimer;

// The word SECRET stands in a head script and in a body script, and "color" only in the style
// block, so a test can search the result for either word to catch script or style text leaking
// through.
constexpr const char* kPage =
    "<!DOCTYPE html><html><head><title>Doc</title><style>body { color: red }</style>"
    "<script>var tracking = 'SECRET';</script></head><body><h1>Heading</h1>"
    "<p>First <a href=\"https://example.org/more\">more</a>.</p>"
    "<script>document.write('SECRET')</script><ul><li>one</li><li>two</li></ul></body></html>";
// The expected rendering of kPage: blank lines between blocks, the link target in parentheses
// after the link text, and a star before list items. The title does not appear, since it belongs
// to the head.
constexpr const char* kPageText =
    "Heading\n\nFirst more (https://example.org/more).\n\n* one\n* two\n";

// 1 GiB of zeros in about 1 MiB of gzip, made once.
const std::string& bomb() {
  // Built on the first call and shared from then on. Initialization of a local static is
  // thread-safe, so both the test body and the server's handler may call this.
  static const std::string body = test_support::gzip_of_zeros(std::size_t{1} << 30);
  return body;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string rather than an error, so callers notice it only through their checks on the content.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Each test gets its own server, temporary root directory and timer, so request logs, spilled
// files and recorded waits do not mix between tests. Most tests fetch one of the routes registered
// here and compare the whole result text.
class FetchTest : public ::testing::Test {
 protected:
  FetchTest() {
    auto& r = server_.routes();
    r.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><body><p>No such page.</p></body></html>", "text/html");
    });
    // The body begins like HTML but is typed as text/plain, so a result with its tags and inner
    // spaces intact shows that the declared type wins over the look of the content.
    r.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>\n  not rendered  \n</html>\n", "text/plain");
    });
    r.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"a\": [1, 2]}", "application/json");
    });
    // A chain of known length: /hop/n answers with n redirects before the final page. /hop/2 goes
    // to /hop/1, then to /hop/0, which says "arrived": two redirects, three requests.
    r.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", "/hop/" + std::to_string(n - 1));
    });
    // 6 MiB is 6291456 bytes, 1 MiB more than the cap of 5242880.
    r.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(6 * 1024 * 1024, 'z'), "text/plain");
    });
    r.Get(R"(/any/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("seen", "text/plain");
    });
    // The path segment picks the packing and is also sent back as Content-Encoding, so the two
    // must agree. Anything other than gzip or deflate is packed with brotli, whose encoding name
    // is "br".
    r.Get(R"(/encoded/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string encoding = req.matches[1];
      const std::string page = "<html><body><p>Packed page</p></body></html>";
      std::string body = encoding == "gzip"      ? test_support::gzip(page)
                         : encoding == "deflate" ? test_support::zlib_deflate(page)
                                                 : test_support::brotli(page);
      res.set_header("Content-Encoding", encoding);
      res.set_content(std::move(body), "text/html");
    });
    r.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb(), "text/html");
    });
    r.Get(R"(/charset/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string charset = req.matches[1];
      // "Café naïve" in a one-byte set, and "€5" where 0x80 is the euro sign.
      const bool euro = charset.find("1252") != std::string::npos;
      // The euro byte and the digit are separate literals because a hex escape swallows as many
      // hex digits as follow it: written together, \x80 and 5 would be read as one escape. The
      // letters after \xe9 and \xef need no such split, as a space and a v are not hex digits.
      res.set_content(std::string("<html><body><p>Caf\xe9 na\xefve") +
                          (euro ? " \x80"
                                  "5"
                                : "") +
                          "</p></body></html>",
                      "text/html; charset=" + charset);
    });
    // Each paragraph renders to 52 to 54 characters plus line breaks, so 400 of them come to
    // roughly 22,000 characters, well past the 16,000 that the spill test compares with.
    r.Get("/long", [](const httplib::Request&, httplib::Response& res) {
      std::string html = "<html><body>";
      for (int i = 0; i < 400; ++i)
        html += "<p>paragraph " + std::to_string(i) + " " + std::string(40, 'w') + "</p>";
      res.set_content(html + "</body></html>", "text/html");
    });
    // Started last, when the routes above are already in place.
    server_.start();
  }

  // Makes a new tool for each call, so nothing carries over between calls except the shared timer
  // and root directory. No timeout is passed, which leaves the tool on its default.
  tl::expected<std::string, FetchError> fetch(std::string url) {
    return Fetch(root_.path().string(), timer_).call(FetchArgs{std::move(url), std::nullopt});
  }

  PageServer server_;
  test::TempDir root_;
  // Shared with the tool, so that a test can still read the recorded waits after the temporary
  // Fetch is gone.
  std::shared_ptr<RecordingTimer> timer_ = std::make_shared<RecordingTimer>();
};

TEST_F(FetchTest, HtmlPageIsRenderedUnderTheHeaderLineWithoutScriptOrStyleText) {
  // The spaces and the newline around the URL must be trimmed: the header line below shows the
  // bare URL.
  auto result = fetch("  " + server_.url("/page") + "\n");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result,
            "[fetch " + server_.url("/page") + " -> 200 OK (html\u2192text)]\n\n" + kPageText);
  EXPECT_EQ(result->find("SECRET"), std::string::npos);
  EXPECT_EQ(result->find("color"), std::string::npos);
  const auto requests = server_.requests();
  // The page is asked for exactly once, without a probing request beforehand. This also guards the
  // access to the first element below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.find("User-Agent")->second,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
            "Gecko) Version/17.0 Safari/605.1.15");
}

TEST_F(FetchTest, ErrorStatusIsReturnedLikeAnyPage) {
  // A 404 gives a value and not an error. The caller learns of it from the status in the header
  // line, and the error page's body is rendered as usual.
  auto result = fetch(server_.url("/missing"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, "[fetch " + server_.url("/missing") +
                         " -> 404 Not Found (html\u2192text)]\n\nNo such page.\n");
}

TEST_F(FetchTest, OtherTypesAreVerbatimAndUntypedHtmlIsSniffed) {
  auto plain = fetch(server_.url("/plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "[fetch " + server_.url("/plain") +
                        " -> 200 OK]\n\n<html>\n  not rendered  \n</html>\n");
  // Nothing is added to a verbatim body, not even a final newline, whereas rendered text ends with
  // one.
  auto json = fetch(server_.url("/json"));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "[fetch " + server_.url("/json") + " -> 200 OK]\n\n{\"a\": [1, 2]}");
  // cpp-httplib always sends a Content-Type, so the untyped page comes from the raw mock; the
  // same body typed as text/plain stays as it is.
  const std::string doctype_body = "  \n<!DOCTYPE HTML><p>sniffed</p>";
  test_support::MockResponse untyped{.status = 200, .reason = "OK"};
  untyped.body = {{doctype_body}};
  untyped.framing = test_support::BodyFraming::kContentLength;
  auto typed = test_support::MockResponse::text(200, doctype_body);
  typed.reason = "OK";
  // The two responses are listed in the order of the two fetches below: the untyped one first,
  // then the typed one.
  test_support::MockProviderServer raw({untyped, typed});
  auto sniffed = fetch(raw.base_url() + "/untyped");
  ASSERT_TRUE(sniffed) << sniffed.error().to_string();
  EXPECT_EQ(*sniffed,
            "[fetch " + raw.base_url() + "/untyped -> 200 OK (html\u2192text)]\n\nsniffed\n");
  auto verbatim = fetch(raw.base_url() + "/typed");
  ASSERT_TRUE(verbatim) << verbatim.error().to_string();
  EXPECT_EQ(*verbatim, "[fetch " + raw.base_url() + "/typed -> 200 OK]\n\n" + doctype_body);
}

// The byte count of fetch's "response too large" refusal at the 5 MiB cap; zero for any other
// text.
std::uint64_t too_large_count(const std::string& text) {
  const std::string prefix = "fetch error: response too large: ";
  if (!text.starts_with(prefix) || !text.ends_with(" bytes (cap 5242880)")) return 0;
  // stoull stops at the space after the digits, so the " bytes (cap ...)" part needs no cutting
  // off.
  return std::stoull(text.substr(prefix.size()));
}

TEST_F(FetchTest, FiveRedirectsAreFollowedAndTheSixthIsRefused) {
  auto five = fetch(server_.url("/hop/5"));
  ASSERT_TRUE(five) << five.error().to_string();
  EXPECT_EQ(*five, "[fetch " + server_.url("/hop/5") + " -> 200 OK]\n\narrived");
  // Six redirects would be needed here. The call fails as a whole, and the pages passed on the way
  // are not returned.
  auto six = fetch(server_.url("/hop/6"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().to_string(), "fetch error: request failed: Maximum (5) redirects followed");
  // Running out of redirects is final: no wait was recorded, so the request was not tried again.
  EXPECT_TRUE(timer_->waits.empty());
}

TEST_F(FetchTest, BodyOverFiveMebibytesIsRefused) {
  auto result = fetch(server_.url("/huge"));
  ASSERT_FALSE(result);
  // Reading stops once the cap is passed, so the count is what had arrived by then.
  const std::string text = result.error().to_string();
  const std::uint64_t counted = too_large_count(text);
  // The count must lie above the cap, or there was no reason to refuse, and can be no more than
  // the 6291456 bytes that the route sends. A result of 0 from too_large_count, meaning some other
  // error, fails the first check.
  EXPECT_GT(counted, 5242880u) << text;
  EXPECT_LE(counted, 6291456u) << text;
}

TEST_F(FetchTest, UrlIsSentPercentEncodedAndShownAsGiven) {
  struct Case {
    std::string given;  // after the server's address
    std::string sent;
  };
  // In the third case the space becomes %20 and the "." segment disappears, while %41 is neither
  // decoded to A nor escaped a second time, and the plus sign stays. In the second case é is sent
  // as its two UTF-8 bytes, C3 and A9.
  const Case cases[] = {
      {"/any/q?x=foo bar", "/any/q?x=foo%20bar"},
      {"/any/caf\u00e9?q=\u00e9t\u00e9", "/any/caf%C3%A9?q=%C3%A9t%C3%A9"},
      {"/any/a b/./c%41?k=1+2", "/any/a%20b/c%41?k=1+2"},
  };
  for (const auto& c : cases) {
    auto result = fetch(server_.url(c.given));
    ASSERT_TRUE(result) << c.given << ": " << result.error().to_string();
    EXPECT_EQ(*result, "[fetch " + server_.url(c.given) + " -> 200 OK]\n\nseen");
    // The server's log grows over the whole loop, so the request of the current case is the last
    // one.
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    // libcurl writes the escapes' hex digits in lower case in some versions.
    std::string target = requests.back().target;
    // Raises the two digits after each percent sign, so "%c3%a9" becomes "%C3%A9" and other
    // letters keep their case. The bound on at + 2 keeps the inner loop inside the string when a
    // percent sign stands near the end.
    for (std::size_t at = target.find('%'); at != std::string::npos && at + 2 < target.size();
         at = target.find('%', at + 1)) {
      for (std::size_t i = at + 1; i <= at + 2; ++i)
        target[i] = static_cast<char>(std::toupper(target[i]));
    }
    EXPECT_EQ(target, c.sent) << c.given;
  }
}

TEST_F(FetchTest, EncodedBodiesAreDecodedBeforeRendering) {
  for (const std::string encoding : {"gzip", "deflate", "br"}) {
    auto result = fetch(server_.url("/encoded/" + encoding));
    ASSERT_TRUE(result) << encoding << ": " << result.error().to_string();
    EXPECT_EQ(*result, "[fetch " + server_.url("/encoded/" + encoding) +
                           " -> 200 OK (html\u2192text)]\n\nPacked page\n")
        << encoding;
  }
  // Nothing asked the server to compress.
  for (const auto& request : server_.requests()) {
    // The bodies above were decoded although the request never offered any encoding, so decoding
    // has to follow the response's Content-Encoding header.
    EXPECT_EQ(request.headers.count("Accept-Encoding"), 0u);
  }
}

TEST_F(FetchTest, DecodedBodyStopsAtTheCap) {
  // The packed body is below 2 MiB and so far below the cap, which means that only the decoded
  // size can cause the refusal. Calling bomb() here also gets the slow packing done before the
  // request starts.
  ASSERT_LT(bomb().size(), std::size_t{2} << 20);
  auto result = fetch(server_.url("/bomb"));
  ASSERT_FALSE(result);
  const std::string text = result.error().to_string();
  // Reading stopped right after the cap, not at the end of the gibibyte.
  const std::uint64_t counted = too_large_count(text);
  EXPECT_GT(counted, 5242880u) << text;
  // Allows one more MiB of decoded output past the cap. Decoding the whole body first would give
  // 1073741824 here.
  EXPECT_LE(counted, 5242880u + (1u << 20)) << text;
}

TEST_F(FetchTest, DeclaredCharacterSetIsDecoded) {
  struct Case {
    std::string charset;
    std::string text;
  };
  // Two names for the same one-byte set, and one name in both cases, must decode alike. Byte 0x80
  // is sent only for the 1252 names, where it has to come out as the euro sign.
  const Case cases[] = {
      {"ISO-8859-1", "Caf\u00e9 na\u00efve\n"},
      {"latin1", "Caf\u00e9 na\u00efve\n"},
      {"windows-1252", "Caf\u00e9 na\u00efve \u20ac5\n"},
      {"WINDOWS-1252", "Caf\u00e9 na\u00efve \u20ac5\n"},
  };
  for (const auto& c : cases) {
    auto result = fetch(server_.url("/charset/" + c.charset));
    ASSERT_TRUE(result) << c.charset << ": " << result.error().to_string();
    EXPECT_EQ(*result, "[fetch " + server_.url("/charset/" + c.charset) +
                           " -> 200 OK (html\u2192text)]\n\n" + c.text)
        << c.charset;
  }
}

TEST_F(FetchTest, OnlyHttpAndHttpsUrlsAreFetched) {
  for (const std::string url :
       {"ftp://127.0.0.1/file", "HTTP://127.0.0.1/", "file:///etc/passwd", "127.0.0.1/page", ""}) {
    auto result = fetch(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().to_string(),
              "fetch error: only http:// and https:// URLs are supported")
        << url;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FetchTest, LongResultSpillsIntoTheOutputDirectory) {
  auto result = fetch(server_.url("/long"));
  ASSERT_TRUE(result) << result.error().to_string();
  const std::string prefix = "too big to return, written into file ";
  ASSERT_TRUE(result->starts_with(prefix)) << result->substr(0, 200);
  // What lies between the prefix and the closing " instead" is the path, and 8 is the length of
  // that ending. The check on the ending itself follows below.
  const fs::path file = result->substr(prefix.size(), result->size() - prefix.size() - 8);
  EXPECT_TRUE(result->ends_with(" instead"));
  EXPECT_EQ(file.parent_path(), root_.path() / ".korvaneos" / "output");
  // The file holds the complete result, header line included, from the first paragraph to the
  // last.
  const std::string spilled = read_all(file);
  EXPECT_TRUE(spilled.starts_with("[fetch " + server_.url("/long") +
                                  " -> 200 OK (html\u2192text)]\n\nparagraph 0 "));
  EXPECT_NE(spilled.find("paragraph 399 " + std::string(40, 'w') + "\n"), std::string::npos);
  EXPECT_GT(spilled.size(), 16000u);
}

TEST_F(FetchTest, RefusedConnectionIsTriedFourTimes) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto result = fetch(url);
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().to_string().starts_with("fetch error: request failed: Failed to connect"))
      << result.error().to_string();
  using std::chrono::milliseconds;
  // Four tries have three pauses between them, each twice as long as the one before: 1, 2 and 4
  // seconds.
  EXPECT_EQ(timer_->waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000),
                                                      milliseconds(4000)}));
}

TEST(FetchSniff, DoctypeOrHtmlTagAfterWhiteSpace) {
  struct Case {
    std::string text;
    bool html;
  };
  // The test looks at the first 64 bytes. "<html>" is 6 bytes, so with 57 letters the two-byte é
  // fills bytes 63 and 64, counted from zero, and is cut in half. With 58 letters the first 64
  // bytes end just before it. The opening tag need not be complete, but the name must be: "<html"
  // passes and "<htm" does not.
  const Case cases[] = {
      {"<!doctype html><p>", true},
      {" \n\t<!DOCTYPE HTML>", true},
      {"<HTML lang=en>", true},
      {"<html", true},
      {"<htm", false},
      {"<!doctype htm", false},
      {"", false},
      {"   ", false},
      {"<?xml version=\"1.0\"?><html>", false},
      {"\u3000<html>", true},  // ideographic space is white space too
      // Byte 64 inside a character: the test fails even though the text begins right.
      {"<html>" + std::string(57, 'a') + "\xc3\xa9", false},
      {"<html>" + std::string(58, 'a') + "\xc3\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffs_as_html(c.text), c.html) << c.text;
}

TEST(FetchTool, DefinitionAndArgumentErrors) {
  Fetch tool("/");
  const auto definition = tool.definition("");
  EXPECT_EQ(definition.name, "fetch");
  EXPECT_TRUE(definition.description.starts_with("HTTP GET a single URL and return its body."));
  // Compared as dumped text, so the order of the keys counts as well as their values.
  EXPECT_EQ(quorl::json::dump(definition.parameters),
            R"({"type":"object","required":["url"],"properties":{"url":{"type":"string",)"
            R"("description":"http:// or https:// URL to fetch."},"timeout_secs":{"type":)"
            R"("integer","minimum":1,"maximum":60,"description":"Request timeout in seconds. )"
            R"(Defaults to 15, max 60."}},"additionalProperties":false})");
  // Through the dynamic interface the arguments arrive as JSON text. Text that does not fit
  // FetchArgs ends in a JsonError, before the tool itself runs.
  const auto dyn = quorl::tool::make_tool_dyn(Fetch("/"));
  auto missing = dyn->call(R"({"timeout_secs":5})", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("JsonError: missing field `url`"))
      << missing.error().to_string();
  auto wrong = dyn->call(R"("http://x")", {});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().to_string().starts_with(
      "JsonError: invalid type: string \"http://x\", expected struct FetchArgs"))
      << wrong.error().to_string();
  // An array is accepted in place of an object, its values taken in field order: the URL, then the
  // timeout, where null means none. These arguments are readable, so the refusal comes from the
  // tool and carries the ToolCallError prefix.
  auto refused = dyn->call(R"(["ftp://x", null])", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "ToolCallError: fetch error: only http:// and https:// URLs are supported");
}

}  // namespace
}  // namespace korvane::agents::tools
