/*
 * Checks how a requested path is resolved against a sandbox root, and how a tool's JSON schema
 * object is put together. The fixture lays out a project directory with files beside it and links
 * that lead in, out or nowhere, and the path table walks through them, expecting either a resolved
 * path or an exact refusal. Nothing changes the tree after the constructor, so the cases do not
 * depend on their order.
 */
#include "files/sandbox.hpp"

#include <gtest/gtest.h>

#include "modules/agents/tools/schema.hpp"
#include "temp_dir.hpp"

namespace korvane::agents::tools {
namespace {

namespace fs = std::filesystem;

class SandboxTest : public ::testing::Test {
 protected:
  SandboxTest() {
    tmp_.write("proj/src/a.txt", "a\n");
    tmp_.write("outside.txt", "secret\n");
    // This name begins with the root's own name, so a comparison by characters and not by path
    // components would take it for a path inside the root.
    tmp_.write("proj-sibling/x.txt", "x\n");
    fs::create_symlink(tmp_ / "outside.txt", root() / "link_out");
    // ghost.txt and future.txt are never created. Both links dangle, and only the place they point
    // to tells them apart.
    fs::create_symlink(tmp_ / "ghost.txt", root() / "dangling_out");
    fs::create_symlink("dangling_out", root() / "chain_out");
    fs::create_symlink("future.txt", root() / "dangling_in");
    fs::create_symlink("src/a.txt", root() / "link_in");
  }
  fs::path root() const { return tmp_ / "proj"; }
  test::TempDir tmp_;
};

TEST_F(SandboxTest, ResolvesOrRefusesEachKindOfPath) {
  using namespace std::string_literals;
  const std::string tmp = tmp_.path().string();
  const std::string r = root().string();
  struct Case {
    std::string path;
    std::string expected;  // the resolved path, or the refusal text
    bool ok;
  };
  // A missing last component is accepted, a missing parent is not. dangling_in resolves to the
  // link's own path, while link_in resolves to its target. "missing/.." is refused although
  // collapsing the text would give the root. A dangling link that leads outside is refused with
  // its final target named, also through a second link.
  const Case cases[] = {
      {"src/a.txt", r + "/src/a.txt", true},
      {"src/../src/a.txt", r + "/src/a.txt", true},
      {"src/new.txt", r + "/src/new.txt", true},
      {r + "/src/a.txt", r + "/src/a.txt", true},
      {"", r, true},
      {".", r, true},
      {"link_in", r + "/src/a.txt", true},
      {"dangling_in", r + "/dangling_in", true},
      {"missing/new.txt", "Parent directory does not exist: No such file or directory (os error 2)",
       false},
      {"missing/..", "Path has no file name: " + r + "/missing/..", false},
      {tmp + "/outside.txt", "Path escapes sandbox root: " + tmp + "/outside.txt", false},
      {"../outside.txt", "Path escapes sandbox root: " + tmp + "/outside.txt", false},
      {"../nothere.txt", "Path escapes sandbox root: " + tmp + "/nothere.txt", false},
      {"../proj-sibling/x.txt", "Path escapes sandbox root: " + tmp + "/proj-sibling/x.txt", false},
      {"link_out", "Path escapes sandbox root: " + tmp + "/outside.txt", false},
      {"dangling_out", "Path escapes sandbox root: " + tmp + "/ghost.txt", false},
      {"chain_out", "Path escapes sandbox root: " + tmp + "/ghost.txt", false},
      // The system would read a path only up to its first NUL.
      {"src/a.txt\0/../../../outside.txt"s,
       "Path contains a NUL byte: src/a.txt\\0/../../../outside.txt", false},
      {"w\0x.txt"s, "Path contains a NUL byte: w\\0x.txt", false},
      {"\0"s, "Path contains a NUL byte: \\0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = files::resolve_sandboxed(r, c.path);
    if (c.ok) {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_EQ(resolved->string(), c.expected);
    } else {
      ASSERT_FALSE(resolved) << *resolved;
      EXPECT_EQ(resolved.error(), c.expected);
    }
  }
}

TEST_F(SandboxTest, RootIsCanonicalisedFirst) {
  // The root is given as proj/src/.., and the result must come back under plain proj.
  EXPECT_EQ(files::resolve_sandboxed((root() / "src" / "..").string(), "src/a.txt").value(),
            root() / "src" / "a.txt");
  auto missing = (tmp_ / "no-root").string();
  EXPECT_EQ(files::resolve_sandboxed(missing, "a.txt").error(),
            "Invalid sandbox root " + missing + ": No such file or directory (os error 2)");
  // A root cut short at a NUL would be another directory.
  const std::string cut = root().string() + std::string(1, '\0') + "/elsewhere";
  EXPECT_EQ(
      files::resolve_sandboxed(cut, "src/a.txt").error(),
      "Invalid sandbox root " + root().string() + "\\0/elsewhere: Invalid argument (os error 22)");
}

TEST(ToolSchema, HasFourKeysInOrderAndKeepsThePropertiesAsGiven) {
  // ordered_json keeps z before a, where a sorted object would swap them. "missing" has no
  // property and is still listed as required: the names are not checked against the properties.
  nlohmann::ordered_json props = {{"z", {{"type", "string"}}}, {"a", {{"type", "integer"}}}};
  EXPECT_EQ(schema::object({"z", "missing"}, props).dump(),
            R"({"type":"object","required":["z","missing"],"properties":{"z":{"type":"string"},)"
            R"("a":{"type":"integer"}},"additionalProperties":false})");
  EXPECT_EQ(schema::object({}, nlohmann::ordered_json::object()).dump(),
            R"({"type":"object","required":[],"properties":{},"additionalProperties":false})");
}

}  // namespace
}  // namespace korvane::agents::tools
