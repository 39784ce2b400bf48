/*
 * Checks the embedded asset table: lookup by exact key, Brotli decompression of the bodies, and
 * the script hashes handed out for a content security policy. The tests of the compiled-in table
 * share one provider, while the others bring a small table with damaged bodies or a freshly
 * compressed text. Expected hashes are computed from the decompressed page, so they follow its
 * inline scripts, but file names and counts are literals that have to change along with the table.
 */
#include "app/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <set>
#include <string>
#include <vector>

#include "app/context.hpp"

namespace korvane::app {
namespace {

const AssetProvider& provider() {
  // Built on the first call and kept until the program ends, so the returned reference into it
  // stays valid for every test.
  static const Context ctx = generate_context();
  return ctx.assets;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string hash_source(const std::string& script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // The 32 digest bytes become 44 base64 characters plus a terminating zero, 45 bytes in all, so
  // 64 are enough.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(Assets, TheTableHoldsSixtySixCompressedFiles) {
  const auto entries = provider().iterate();
  ASSERT_EQ(entries.size(), 66u);
  // A set drops duplicates, so reaching 66 keys again at the end proves that no key occurs twice.
  std::set<std::string_view> keys;
  std::size_t fonts = 0, woff2 = 0;
  for (const AssetEntry& e : entries) {
    SCOPED_TRACE(std::string(e.key));
    EXPECT_TRUE(e.key.starts_with("/"));
    keys.insert(e.key);
    if (e.key.starts_with("/assets/inter-")) ++fonts;
    if (e.key.ends_with(".woff2")) ++woff2;
    // Stored compressed; every body is a whole Brotli stream.
    const auto body = brotli_decompress(e.body);
    ASSERT_TRUE(body.has_value());
    EXPECT_FALSE(body->empty());
    // get must return the decompressed bytes, not the stored stream.
    EXPECT_EQ(provider().get(e.key), body);
  }
  EXPECT_EQ(keys.size(), 66u);
  EXPECT_EQ(fonts, 56u);
  EXPECT_EQ(woff2, 28u);
  for (const char* key :
       {"/index.html", "/assets/index-B0AJlsv1.js", "/assets/highlight.worker-CMR6CMJu.js",
        "/assets/index-DHcUUjcg.css", "/assets/korvaneos-D1670Op6.png",
        "/assets/minimax-CEL2UYGe.png", "/assets/inter-vietnamese-700-normal-DlLaEgI2.woff2"}) {
    EXPECT_EQ(keys.count(key), 1u) << key;
  }
}

TEST(Assets, TheIndexKeyDecompressesToThePageAndKeysMatchExactly) {
  const auto page = provider().get("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string html = text_of(*page);
  EXPECT_TRUE(html.starts_with("<!doctype html>"));
  EXPECT_NE(html.find("/assets/index-B0AJlsv1.js"), std::string::npos);
  // Near misses of a real key: no leading slash, other case, a shortened name, an added slash,
  // nothing at all. Each finds nothing, so no path is normalised on the way.
  for (const char* missing : {"index.html", "/INDEX.HTML", "/index.htm", "/index.html/", ""}) {
    EXPECT_FALSE(provider().get(missing).has_value()) << missing;
  }
}

TEST(Assets, HashesAreThoseOfThePageInlineScripts) {
  const std::string html = text_of(*provider().get("/index.html"));
  std::vector<std::string> expected;
  // Only tags without attributes match, so a script loaded by src is not hashed. The 8 below is
  // the length of "<script>"; the hash covers exactly the text between the tags, whitespace
  // included.
  for (auto at = html.find("<script>"); at != std::string::npos; at = html.find("<script>", at)) {
    const auto begin = at + 8;
    const auto end = html.find("</script>", begin);
    ASSERT_NE(end, std::string::npos);
    expected.push_back(hash_source(html.substr(begin, end - begin)));
    at = end;
  }
  ASSERT_EQ(expected.size(), 2u);
  // A script file and an unknown path get the same two hashes as the page: the global ones do not
  // depend on the key being found.
  for (const char* page : {"/index.html", "/assets/index-B0AJlsv1.js", "/nowhere"}) {
    const auto hashes = provider().csp_hashes(page);
    ASSERT_EQ(hashes.size(), 2u) << page;
    for (std::size_t i = 0; i < 2; ++i) {
      // 8 characters of 'sha256- with its opening quote, 44 of base64 and the closing quote make
      // 53.
      EXPECT_EQ(hashes[i].size(), 53u);
      EXPECT_EQ(hashes[i], expected[i]);
    }
  }
}

TEST(Assets, APageHashFollowsTheGlobalOnesAndABadBodyFindsNothing) {
  const auto good = provider().iterate()[0].body;
  // One byte short, so the stream never reaches its end. The next vector has the opposite flaw, a
  // byte left over after a complete stream.
  const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing(good.begin(), good.end());
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  const AssetEntry entries[] = {{"/a", truncated}, {"/b", garbage}, {"/c", trailing}, {"/d", good}};
  const std::string_view globals[] = {"'g'"};
  EmbeddedAssets data{entries, globals, {}};
  data.page_hashes["/a"] = {"'p1'", "'p2'"};
  const AssetProvider p(std::move(data));
  // A body that does not decode exactly looks like a missing key; no partial bytes come out.
  EXPECT_FALSE(p.get("/a").has_value());
  EXPECT_FALSE(p.get("/b").has_value());
  EXPECT_FALSE(p.get("/c").has_value());
  EXPECT_TRUE(p.get("/d").has_value());
  // Hashes do not depend on the body: "/a" fails to decode and still gets the global hash, then
  // its own two in their order.
  EXPECT_EQ(p.csp_hashes("/a"), (std::vector<std::string_view>{"'g'", "'p1'", "'p2'"}));
  EXPECT_EQ(p.csp_hashes("/d"), (std::vector<std::string_view>{"'g'"}));
}

TEST(Assets, ABodyFarLargerThanItsStreamDecodesWhole) {
  // Repetitive text compresses far below the decoder's first guess of the output size.
  std::string text;
  // Each line adds 7 or 8 bytes, so the text ends between 300000 and 300007 bytes.
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(text.size()));
  // The encoder reads this as the buffer's capacity and overwrites it with the length written,
  // which the resize below needs.
  std::size_t size = stream.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    stream.data()));
  stream.resize(size);
  // Guards the test's own premise: unless the stream is under a hundredth of the text, about 3000
  // bytes, the decoder's output buffer might not be put to the test.
  ASSERT_LT(stream.size() * 100, text.size());
  const auto body = brotli_decompress(stream);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(text_of(*body), text);
}

}  // namespace
}  // namespace korvane::app
