/*
 * Checks how JSON text becomes the argument structs of the file and command tools, and what the
 * tools' definitions announce. The first test reads objects and arrays and pins the reader's error
 * messages; the second compares names, required parameters and one full schema. No tool is run, so
 * neither the disk nor a shell is touched.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "json/dump.hpp"
#include "json/read.hpp"
#include "modules/agents/tools/exec_command.hpp"
#include "modules/agents/tools/patch_file.hpp"
#include "modules/agents/tools/read_file.hpp"
#include "modules/agents/tools/write_file.hpp"

namespace korvane::agents::tools {
namespace {

namespace json = quorl::json;

// Returns "read" when the text parses, so a case that wrongly succeeds fails its comparison with a
// readable value.
template <class Args>
std::string read_error(std::string_view text) {
  auto args = json::from_str<Args>(text);
  return args ? "read" : args.error().message();
}

TEST(ToolArgs, ReadFromObjectsOrArraysWithTheReaderMessages) {
  auto write = json::from_str<WriteFileArgs>(R"({"content":"c","path":"p","extra":1})");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->path, "p");
  EXPECT_FALSE(write->append_mode);
  // Array elements fill the members by position. The fourth, `replace_all`, is left off and falls
  // back to false.
  auto as_array = json::from_str<PatchFileArgs>(R"(["p","old","new"])");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->new_string, "new");
  EXPECT_FALSE(as_array->replace_all);
  // Null is accepted for the optional `ttl` and reads as absent. The plain boolean `detach_mode`
  // further down has a default as well, but refuses null.
  auto exec = json::from_str<ExecCommandArgs>(R"({"cmd":"ls","ttl":null})");
  ASSERT_TRUE(exec);
  EXPECT_FALSE(exec->ttl);
  auto read = json::from_str<ReadFileArgs>(R"({"path":"a","offset":3,"limit":null})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 3u);
  EXPECT_FALSE(read->limit);

  EXPECT_EQ(read_error<WriteFileArgs>(R"({"path":"p"})"), "missing field `content`");
  // A repeated member is an error; neither the first nor the last value wins.
  EXPECT_EQ(read_error<WriteFileArgs>(R"({"path":"p","path":"q","content":""})"),
            "duplicate field `path`");
  EXPECT_EQ(read_error<WriteFileArgs>(R"(["p"])"),
            "invalid length 1, expected struct WriteFileArgs with 3 elements");
  EXPECT_EQ(read_error<PatchFileArgs>(R"("text")"),
            "invalid type: string \"text\", expected struct PatchFileArgs");
  EXPECT_EQ(read_error<ExecCommandArgs>(R"({"cmd":"ls","detach_mode":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(read_error<ReadFileArgs>(R"({"offset":1})"), "missing field `path`");
}

TEST(ToolDefinitions, NameDescribeAndRequireTheirParameters) {
  app::App app;
  ReadFile read(app.handle(), "/", "s");
  auto def = read.definition("");
  EXPECT_EQ(def.name, "read_file");
  EXPECT_EQ(quorl::json::dump(def.parameters),
            R"({"type":"object","required":["path"],"properties":{"path":{"type":"string",)"
            R"("description":"Path relative to the project root."},"offset":{"type":"integer",)"
            R"("minimum":1,"description":"1-based starting line number. Defaults to 1."},)"
            R"("limit":{"type":"integer","minimum":1,"description":"Maximum number of lines to )"
            R"(return. Defaults to 200."}},"additionalProperties":false})");
  // The null pointer and the empty member are enough for these contexts because only `definition`
  // is called on the tools.
  const std::pair<quorl::completion::ToolDefinition, std::string> others[] = {
      {ExecCommand("/").definition(""), R"(["cmd"])"},
      {WriteFile(EditContext{app.handle(), "/", "s", nullptr, {}}).definition(""),
       R"(["path","content"])"},
      {PatchFile(EditContext{app.handle(), "/", "s", nullptr, {}}).definition(""),
       R"(["path","old_string","new_string"])"},
  };
  for (const auto& [definition, required] : others) {
    EXPECT_EQ(quorl::json::dump(definition.parameters["required"]), required) << definition.name;
    EXPECT_FALSE(definition.description.empty());
  }
}

}  // namespace
}  // namespace korvane::agents::tools
