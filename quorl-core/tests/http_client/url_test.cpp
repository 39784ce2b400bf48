/*
 * Checks that split_url breaks a URL into scheme, host, port and path, and refuses text it cannot
 * split.
 */
#include "http_client/url.hpp"

#include <gtest/gtest.h>

namespace quorl::http_client {
namespace {

TEST(SplitUrl, PartsAsLibcurlReadsThem) {
  auto loopback = split_url("http://127.0.0.1:8080/search?q=a#top");
  ASSERT_TRUE(loopback) << loopback.error();
  EXPECT_EQ(loopback->scheme, "http");
  EXPECT_EQ(loopback->host, "127.0.0.1");
  EXPECT_EQ(loopback->port, 8080);
  EXPECT_EQ(loopback->path, "/search");

  // The scheme comes back in lower case, the IPv6 brackets stay, and a port the URL omits stays
  // unset, not 443.
  auto bare = split_url("HTTPS://[::1]");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->scheme, "https");
  EXPECT_EQ(bare->host, "[::1]");
  EXPECT_FALSE(bare->port);
  EXPECT_EQ(bare->path, "/");

  for (const char* bad : {"http://:80", "http://host:99999", "no url", ""}) {
    EXPECT_FALSE(split_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorl::http_client
