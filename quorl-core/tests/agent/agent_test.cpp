/*
 * Checks what a built agent offers the model and how one completion request is put together. The
 * helpers reduce results to lists of strings: tool_names reads the definitions through the agent's
 * tool handle, and texts flattens a request's chat history into tagged lines, so order and
 * duplicates can be compared at once.
 */
#include <gtest/gtest.h>

#include "../tool/test_tools.hpp"
#include "agent/builder.hpp"
#include "agent/completion_request.hpp"
#include "scripted_model.hpp"

namespace quorl::agent {
namespace {

using completion::Message;
using korvane::testing::ScriptedModel;

std::vector<std::string> tool_names(const Agent& agent) {
  std::vector<std::string> names;
  for (const auto& definition : agent.tool_server_handle.get_tool_defs()) {
    names.push_back(definition.name);
  }
  return names;
}

TEST(AgentBuilder, DefinitionOrderFollowsRegistrationAndTheLastToolOfANameWins) {
  auto [model, script] = ScriptedModel::make();
  // Both tools are named "add"; copies share their run counter, so the counts below show which of
  // them the set kept.
  testing::Add first;
  testing::Add last;
  std::vector<std::unique_ptr<tool::ToolDyn>> extra;
  extra.push_back(tool::make_tool_dyn(testing::AddTool<testing::kOther>{}));
  extra.push_back(tool::make_tool_dyn(first));
  Agent agent = AgentBuilder<>(model)
                    .tool(testing::Echo{})
                    .tool(first)
                    .tools(std::move(extra))
                    .tool(last)
                    .default_turn_limit(200)
                    .build();
  // One entry per registration: echo, first, the two of extra (other, then first again), and last.
  // The repeated name stays listed three times although the set holds one tool for it.
  EXPECT_EQ(tool_names(agent), (std::vector<std::string>{"echo", "add", "other", "add", "add"}));
  ASSERT_TRUE(agent.tool_server_handle.call_tool("add", R"({"a":1,"b":1})").has_value());
  EXPECT_EQ(last.runs->load(), 1);
  EXPECT_EQ(first.runs->load(), 0);
  EXPECT_EQ(agent.default_turn_limit, 200u);
  EXPECT_FALSE(agent.preamble);
  EXPECT_FALSE(agent.max_tokens);
  EXPECT_EQ(agent.hook, nullptr);

  Agent empty = AgentBuilder<>(model).tools({}).build();
  EXPECT_TRUE(tool_names(empty).empty());
}

std::vector<std::string> texts(const completion::CompletionRequest& request) {
  std::vector<std::string> out;
  for (const auto& message : request.chat_history) {
    if (auto* system = std::get_if<Message::System>(&message.value)) {
      out.push_back("system:" + system->content);
    } else if (auto text = message.rag_text()) {
      out.push_back("user:" + *text);
    } else {
      out.push_back("other");
    }
  }
  return out;
}

TEST(BuildCompletionRequest, PreambleLeadsTheHistoryOnceAndThePromptComesLast) {
  struct Case {
    std::optional<std::string> preamble;
    std::vector<std::string> history;
  };
  // An empty preamble still gives a system message with empty text; an absent one gives none, and
  // the history then starts with the user.
  for (const auto& c : std::vector<Case>{
           {"Be brief.", {"system:Be brief.", "user:one", "user:two", "user:now"}},
           {"", {"system:", "user:one", "user:two", "user:now"}},
           {std::nullopt, {"user:one", "user:two", "user:now"}},
       }) {
    auto [model, script] = ScriptedModel::make();
    auto builder =
        AgentBuilder<>(model).max_tokens(16384).tool(testing::Echo{}).tool(testing::Add{});
    builder.preamble_text = c.preamble;
    Agent agent = std::move(builder).build();
    completion::MessageLog conversation;
    conversation.push_back(Message::user("one"));
    conversation.push_back(Message::user("two"));
    // The prompt is passed apart from the history; the prefix of 2 covers both earlier messages.
    auto request =
        build_completion_request(agent.settings(), Message::user("now"), conversation.prefix(2))
            .build();
    EXPECT_EQ(texts(request), c.history);
    // The preamble travels as the first history message, so the request's own field stays empty.
    EXPECT_FALSE(request.preamble);
    EXPECT_EQ(request.max_tokens, 16384u);
    EXPECT_FALSE(request.temperature);
    EXPECT_FALSE(request.tool_choice);
    ASSERT_EQ(request.tools.size(), 2u);
    EXPECT_EQ(request.tools[0].name, "echo");
    EXPECT_EQ(request.tools[1].name, "add");
  }
}

}  // namespace
}  // namespace quorl::agent
