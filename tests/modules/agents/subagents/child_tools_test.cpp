// The tool lists of child agents and what they share with the parent run.

#include "modules/agents/subagents/child_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "modules/agents/chat/tool_profiles.hpp"
#include "subagent_fixture.hpp"

namespace korvane::agents::subagents {
namespace {

using testing::SubagentFixture;

// Keeps the order of the list, so the comparisons below check order as well as content.
std::vector<std::string> names(const std::vector<std::unique_ptr<quorl::tool::ToolDyn>>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool->name());
  return out;
}

class ChildToolsTest : public ::testing::Test, public SubagentFixture {};

TEST_F(ChildToolsTest, EachKindGetsItsListInOrder) {
  for (const auto& def : subagent_defs()) {
    // A name in the table that the builder did not know would be left out of its list, so equality
    // also proves that each listed name can be built.
    const std::vector<std::string> expected(def.tool_names.begin(), def.tool_names.end());
    EXPECT_EQ(names(build_child_tools(def, ctx())), expected) << def.id;
  }
  const auto verify = names(build_child_tools(*find_subagent_def("verify"), ctx()));
  // A verify child can neither change files with the editing tools nor start further agents.
  for (const char* editing : {"patch_file", "write_file", "agent"}) {
    EXPECT_EQ(std::count(verify.begin(), verify.end(), editing), 0) << editing;
  }
  const auto implement = names(build_child_tools(*find_subagent_def("implement"), ctx()));
  EXPECT_EQ(std::vector<std::string>(implement.end() - 3, implement.end()),
            (std::vector<std::string>{"patch_file", "write_file", "exec_command"}));
}

TEST_F(ChildToolsTest, UnknownNamesAreSkippedAndEveryCallBuildsAfresh) {
  SubagentDef odd = subagent_defs()[0];
  // Names the builder does not offer to children, such as "agent", and a wrong capital, as in
  // "Read_file", are dropped without an error. The others keep their order.
  odd.tool_names = {"agent", "exec_command", "todo_write", "read_file", "Read_file", "write_file"};
  auto first = build_child_tools(odd, ctx());
  EXPECT_EQ(names(first), (std::vector<std::string>{"exec_command", "read_file", "write_file"}));
  auto second = build_child_tools(odd, ctx());
  // Both lists are still alive here, so different addresses really mean different tool objects.
  EXPECT_NE(first[0].get(), second[0].get());
}

TEST_F(ChildToolsTest, FileReadByTheParentCanBePatchedByAnImplementChild) {
  project.write("calc.py", "def add(a, b):\n    return a - b\n");
  // Stands for the parent run, built on the fixture's own registry and collector. The child never
  // reads calc.py itself, so the patch has only the parent's read to rely on.
  const chat::ToolValues parent{project.path().string(), app.handle(), "s1", registry, collector};
  auto parent_read = chat::make_named_tool("read_file", parent);
  ASSERT_TRUE(parent_read->call(R"({"path":"calc.py"})", {}));

  auto tools = build_child_tools(*find_subagent_def("implement"), ctx());
  auto patch = std::find_if(tools.begin(), tools.end(),
                            [](const auto& tool) { return tool->name() == "patch_file"; });
  // Checked with ASSERT because the iterator is dereferenced next.
  ASSERT_NE(patch, tools.end());
  auto out = (*patch)->call(
      R"({"path":"calc.py","old_string":"return a - b","new_string":"return a + b"})", {});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(project.read("calc.py"), "def add(a, b):\n    return a + b\n");
  // The child's edit is one of the run's changes.
  std::lock_guard lock(collector->mutex);
  // The mutex guards the collector shared by parent and child, so it is held while the changes are
  // taken out.
  auto changes = collector->collector.drain();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "calc.py");
}

}  // namespace
}  // namespace korvane::agents::subagents
