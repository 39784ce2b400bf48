/*
 * Checks that long tool results are written to a file under the root and that short ones come back
 * unchanged. The tests go through spill_if_long, which decides by length, or call spill_to_file
 * directly where the name or the refusal matters. The helper lists what landed in the output
 * directory, so a test can also show that nothing was written.
 */
#include "modules/agents/tools/spill.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace korvane::agents::tools {
namespace {

namespace fs = std::filesystem;

// A missing directory gives an empty list, since iterating over it would throw. The paths are
// sorted because directory order is unspecified.
std::vector<fs::path> spilled(const test::TempDir& dir) {
  std::vector<fs::path> files;
  if (!fs::exists(dir / ".korvaneos/output")) return files;
  for (const auto& entry : fs::directory_iterator(dir / ".korvaneos/output")) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Spill, KeepsShortResultsAndSpillsLongOnes) {
  test::TempDir dir;
  std::string three_byte;
  for (int i = 0; i < 16000; ++i) three_byte += "\xE2\x82\xAC";  // 48,000 bytes
  // The limit counts characters: 16000 three-byte characters make 48000 bytes and still come back
  // whole. One character more, as below, is spilled.
  for (const auto& text : {std::string(16000, 'x'), three_byte}) {
    EXPECT_EQ(spill_if_long(dir.path(), "fetch", text).value(), text);
  }
  EXPECT_TRUE(spilled(dir).empty());

  std::string long_text(16001, 'y');
  auto result = spill_if_long(dir.path(), "web_search", long_text);
  ASSERT_TRUE(result) << result.error();
  auto files = spilled(dir);
  ASSERT_EQ(files.size(), 1u);
  // The answer names the file in place of the text, and the file must hold the full text.
  EXPECT_EQ(*result, "too big to return, written into file " + files[0].string() + " instead");
  EXPECT_EQ(dir.read(".korvaneos/output/" + files[0].filename().string()), long_text);
}

TEST(Spill, NamesFilesByTimeToolAndRandomId) {
  test::TempDir dir;
  auto a = spill_to_file(dir.path(), "my tool.v2", "a");
  auto b = spill_to_file(dir.path(), "my tool.v2", "b");
  ASSERT_TRUE(a && b);
  for (const auto& file : {*a, *b}) {
    auto name = file.filename().string();
    auto dash = name.find('-');
    ASSERT_NE(dash, std::string::npos) << name;
    EXPECT_GT(std::stoll(name.substr(0, dash)), 1700000000) << name;
    // Twelve characters: a dash, the ten of my_tool_v2 and another dash, with the space and the
    // dot each turned into an underscore. The eight hex digits follow at dash + 12 and the
    // extension at dash + 20.
    EXPECT_EQ(name.substr(dash, 12), "-my_tool_v2-") << name;
    auto id = name.substr(dash + 12, 8);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(name.substr(dash + 20), ".txt") << name;
  }
  // Both files may be made within the same second for the same tool, so the random part has to
  // keep them apart.
  EXPECT_NE(*a, *b);
}

TEST(Spill, ReportsADirectoryThatCannotBeMade) {
  test::TempDir dir;
  // A regular file where the directory should be makes the creation fail, and the error must reach
  // the caller.
  dir.write(".korvaneos", "not a directory");
  auto result = spill_if_long(dir.path(), "fetch", std::string(20000, 'z'));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to create " + (dir / ".korvaneos/output").string() +
                                ": Not a directory (os error 20)");
}

TEST(Spill, NeverFollowsALinkOutOfTheRoot) {
  test::TempDir outside;
  test::TempDir dir;
  // Each level of the path is a link in turn. remove_all deletes the link of the first round and
  // not its target; the second round then needs a real .korvaneos to put the output link in.
  for (const char* link : {".korvaneos", ".korvaneos/output"}) {
    fs::remove_all(dir / ".korvaneos");
    if (std::string(link) == ".korvaneos/output") fs::create_directory(dir / ".korvaneos");
    fs::create_symlink(outside.path(), dir / link);
    auto result = spill_to_file(dir.path(), "fetch", "spilled");
    ASSERT_FALSE(result) << link;
    EXPECT_EQ(result.error(), "failed to create " + (dir / ".korvaneos/output").string() +
                                  ": Too many levels of symbolic links (os error 40)")
        << link;
  }
  // The error alone would not show that nothing had been written through the link before the
  // failure.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace korvane::agents::tools
