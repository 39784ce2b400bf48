#include "modules/agents/chat/native.hpp"

#include <gtest/gtest.h>

namespace korvane::agents::chat {
namespace {

TEST(ThinkTagProviders, MiniMaxByExactTypeOrModelPrefix) {
  struct Case {
    const char* type;
    const char* model;
    bool expected;
  };
  const Case cases[] = {
      {"minimax", "abab6.5", true},    {"MiniMax", "abab6.5", false},
      {"miniMax", "m", false},         {"moonshotai", "MiniMax-M2", true},
      {"openai", "minimax-m2", false}, {"openai", "MINIMAX-M2", false},
      {"openai", "MiniMax", false},    {"anthropic", "claude", false},
  };
  for (const auto& c : cases) {
    settings::providers::Provider provider;
    provider.type = c.type;
    EXPECT_EQ(should_normalize_think_tag_reasoning(provider, c.model), c.expected)
        << c.type << " " << c.model;
  }
}

}  // namespace
}  // namespace korvane::agents::chat
