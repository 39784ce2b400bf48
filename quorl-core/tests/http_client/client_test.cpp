/*
 * Follows a request from client configuration to the finished value, without opening a connection.
 * A builder takes a key, an optional base URL and headers, and build() fails if the key cannot
 * form a header. The client's post() joins URL and path and copies the default headers into a
 * request builder, whose body() call yields the request or the first error stored on the way.
 */
#include "http_client/client.hpp"

#include <gtest/gtest.h>

namespace quorl::http_client {
namespace {

struct TestExt : Provider {};
// The smallest provider description the client builder needs here: the extension type, a default
// base URL and two hooks.
struct TestExtBuilder {
  using Ext = TestExt;
  static constexpr std::string_view kDefaultBaseUrl = "https://api.example.com/v1";
  template <class B>
  tl::expected<B, Error> finish(B builder) const {
    // Handing the builder back unchanged means the tests see the client builder's own behaviour.
    return builder;
  }
  Ext build() const { return {}; }
};
using Builder = ClientBuilder<TestExtBuilder, BearerAuth>;

TEST(Provider, BuildUriJoinsBaseAndPathWithOneSlash) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h/v1", "/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1", "chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1/", "/x", "https://h/v1//x"},
      {"https://h/v1", "///", "https://h/v1/"},
      {"", "//x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Provider().build_uri(c.base, c.path, TransportKind::Streaming), c.expected)
        << c.base << " + " << c.path;
  }
}

TEST(ClientBuilder, BuildsWithTheDefaultBaseUrlAndTheBearerHeader) {
  auto client = Builder(BearerAuth("sk-1")).build();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url(), "https://api.example.com/v1");
  EXPECT_EQ(client->headers().entries(),
            (std::vector<HeaderMap::Entry>{{"authorization", "Bearer sk-1"}}));
}

TEST(ClientBuilder, KeyMustMakeALegalHeaderValue) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Tabs, bytes above 0x7F and an empty key are accepted; newline, DEL and NUL are refused. The
  // explicit length 3 keeps the NUL inside the string, which would otherwise end at "a".
  const Case cases[] = {{"a\tb", true},  {"cl\xC3\xA9", true}, {"", true},
                        {"a\nb", false}, {"a\x7F", false},     {std::string("a\0b", 3), false}};
  for (const auto& c : cases) {
    auto client = Builder(BearerAuth(c.key)).build();
    EXPECT_EQ(client.has_value(), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(client->headers().get("Authorization"), "Bearer " + c.key);
    } else {
      EXPECT_EQ(client.error().to_string(),
                "Header value outside of legal range: failed to parse header value");
    }
  }
}

TEST(ClientBuilder, AnAuthorizationHeaderSetOnTheBuilderWins) {
  HeaderMap headers;
  headers.append("AUTHORIZATION", "Bearer session");
  auto client = Builder(BearerAuth("sk-1")).http_headers(headers).build();
  ASSERT_TRUE(client);
  // Header names match without regard to case, so the uppercase entry suppresses the one made from
  // the key. Checking get_all() shows that it was not merely placed first.
  EXPECT_EQ(client->headers().get_all("authorization"),
            (std::vector<std::string_view>{"Bearer session"}));
}

TEST(Client, PostCarriesEveryDefaultHeaderInOrder) {
  HeaderMap headers;
  headers.append("X-Custom", "1");
  auto client =
      Builder(BearerAuth("k")).base_url("http://127.0.0.1:9/v1").http_headers(headers).build();
  ASSERT_TRUE(client);
  auto request = std::move(*client->post("/chat/completions")).body("{}");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url, "http://127.0.0.1:9/v1/chat/completions");
  // Names are stored in lowercase, and headers set on the builder come before the authorization
  // entry added from the key.
  EXPECT_EQ(request->headers.entries(),
            (std::vector<HeaderMap::Entry>{{"x-custom", "1"}, {"authorization", "Bearer k"}}));
  EXPECT_EQ(request->body, "{}");
}

TEST(Client, AnInvalidUrlComesOutWhenTheBodyIsAttached) {
  // An empty base URL replaces the default and leaves "chat/completions", which has no scheme or
  // host. build() and post() still succeed; the error waits in the request builder until body()
  // returns it.
  auto client = Builder(BearerAuth("k")).base_url("").build();
  ASSERT_TRUE(client);
  auto builder = client->post("chat/completions");
  ASSERT_TRUE(builder);
  EXPECT_TRUE(builder->has_error());
  auto request = std::move(*builder).body("{}");
  ASSERT_FALSE(request);
  EXPECT_TRUE(request.error().to_string().starts_with("Http error: "))
      << request.error().to_string();
}

TEST(RequestBuilder, KeepsTheFirstHeaderError) {
  // The space in "bad name" is the first error. The later value with a newline is also illegal,
  // but it does not replace the stored error.
  auto request = RequestBuilder("POST", "http://h/")
                     .header("ok", "1")
                     .header("bad name", "2")
                     .header("x", "bad\nvalue")
                     .body("");
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().to_string(), "Http error: invalid HTTP header name");
}

}  // namespace
}  // namespace quorl::http_client
