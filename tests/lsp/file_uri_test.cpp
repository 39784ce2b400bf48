#include "modules/lsp/file_uri.hpp"

#include <gtest/gtest.h>

namespace korvane::lsp {
namespace {

TEST(FileUri, EncodesEverythingButUnreservedBytesAndSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/p/main.py", "file:///tmp/p/main.py"},
      {"/tmp/my project/a+b#1?.ts", "file:///tmp/my%20project/a%2Bb%231%3F.ts"},
      {"/tmp/C:/x@y/~z_-.rs", "file:///tmp/C%3A/x%40y/~z_-.rs"},
      {"/tmp/gr\xC3\xBC\xC3\x9F/%41.go", "file:///tmp/gr%C3%BC%C3%9F/%2541.go"},
      {"/", "file:///"},
  };
  for (const auto& [path, uri] : cases) {
    EXPECT_EQ(file_uri_from_path(path), uri);
    EXPECT_EQ(file_path_from_uri(uri), std::filesystem::path(path)) << uri;
  }
  EXPECT_EQ(file_uri_from_path("relative/x.py"), std::nullopt);
  EXPECT_EQ(file_uri_from_path(""), std::nullopt);
}

TEST(FileUri, NormalisesWhatServersSendBack) {
  const std::pair<std::string, std::string> cases[] = {
      // Servers leave some bytes unencoded or use lower-case hex; all reach one form.
      {"file:///tmp/my project/a+b.py", "file:///tmp/my%20project/a%2Bb.py"},
      {"file:///tmp/my%20project/a%2bb.py", "file:///tmp/my%20project/a%2Bb.py"},
      {"file:///tmp/C%3a/x@y.ts", "file:///tmp/C%3A/x%40y.ts"},
      {"FILE://localhost/tmp/x.go", "file:///tmp/x.go"},
      {"file:///tmp/%E2%9C%93.rs", "file:///tmp/%E2%9C%93.rs"},
      {"file:///tmp/\xE2\x9C\x93.rs", "file:///tmp/%E2%9C%93.rs"},
      // A stray percent sign is a literal byte.
      {"file:///tmp/50%.py", "file:///tmp/50%25.py"},
      // Not file URIs with a local path: kept as they are.
      {"untitled:Untitled-1", "untitled:Untitled-1"},
      {"file://host/share/x.py", "file://host/share/x.py"},
  };
  for (const auto& [sent, normal] : cases) {
    EXPECT_EQ(normalize_file_uri(sent), normal) << sent;
  }
}

}  // namespace
}  // namespace korvane::lsp
