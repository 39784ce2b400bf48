/*
 * Checks that edits recorded during a run collapse into one diff per path, measured from the
 * content before that path's first edit, and that draining hands them over sorted and leaves the
 * collector empty.
 */
#include "modules/agents/tools/change_collector.hpp"

#include <gtest/gtest.h>

namespace korvane::agents::tools {
namespace {

TEST(RunFileChangeCollector, KeepsOneNetChangePerPathAgainstTheRunBaseline) {
  RunFileChangeCollector collector;
  collector.record("write_file", "b.txt", "", "b\n");
  collector.record("patch_file", "a.txt", "1\n", "2\n");
  collector.record("write_file", "a.txt", "2\n", "3\n");  // baseline stays "1\n"
  collector.record("write_file", "A.txt", "x\n", "y\n");
  collector.record("patch_file", "gone.txt", "same\n", "other\n");
  collector.record("patch_file", "gone.txt", "other\n", "same\n");  // back to its baseline

  auto changes = collector.drain();
  ASSERT_EQ(changes.size(), 3u);
  // Paths sort by byte value, so "A.txt" precedes "a.txt" and stays a separate file; "b.txt" was
  // recorded first yet comes last.
  EXPECT_EQ(changes[0].path, "A.txt");
  EXPECT_EQ(changes[1].path, "a.txt");
  EXPECT_EQ(changes[2].path, "b.txt");
  // The tool is that of the latest edit, not of the first.
  EXPECT_EQ(changes[1].tool, "write_file");
  EXPECT_EQ(changes[1].diff, "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-1\n+3\n");
  EXPECT_EQ(changes[1].additions, 1u);
  EXPECT_EQ(changes[1].deletions, 1u);
  EXPECT_TRUE(collector.drain().empty());

  // Drained baselines are forgotten: the next change starts a new one.
  collector.record("patch_file", "a.txt", "3\n", "4\n");
  EXPECT_EQ(collector.drain().at(0).diff, "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-3\n+4\n");
}

}  // namespace
}  // namespace korvane::agents::tools
