#include "benchmark/swe_agent_io.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::benchmark {
namespace {

TEST(SweAgentInput, AcceptsTheObjectAndArrayForms) {
  struct Case {
    std::string text;
    SweAgentInput expected;
  };
  const std::vector<Case> cases = {
      {R"({"instance_id":"i","repo_path":"/r","prompt":"p"})", {"i", "/r", "p"}},
      {R"({"prompt":"p","extra":[1,2],"repo_path":"/r","instance_id":"i"})", {"i", "/r", "p"}},
      {"[\"a\",\"b\",\"c\"] \t\r\n\n", {"a", "b", "c"}},
      {R"({"instance_id":"","repo_path":"","prompt":"héllo\n"})", {"", "", "héllo\n"}},
  };
  for (const auto& c : cases) {
    auto got = parse_swe_agent_input(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(got->instance_id, c.expected.instance_id);
    EXPECT_EQ(got->repo_path, c.expected.repo_path);
    EXPECT_EQ(got->prompt, c.expected.prompt);
  }
}

TEST(SweAgentInput, RefusesMalformedRecordsWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "invalid SWE agent input: EOF while parsing a value at line 1 column 0"},
      {R"({"instance_id":"a","instance_id":"b","repo_path":"/r","prompt":"p"})",
       "invalid SWE agent input: duplicate field `instance_id` at line 1 column 32"},
      {R"({"instance_id":"a","prompt":"p"})",
       "invalid SWE agent input: missing field `repo_path` at line 1 column 32"},
      {R"({"instance_id":1,"repo_path":"/r","prompt":"p"})",
       "invalid SWE agent input: invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"("just text")",
       "invalid SWE agent input: invalid type: string \"just text\", expected struct "
       "SweAgentInput at line 1 column 11"},
      {R"(["a","b"])",
       "invalid SWE agent input: invalid length 2, expected struct SweAgentInput with 3 elements "
       "at line 1 column 9"},
      {R"(["a","b","c","d"])",
       "invalid SWE agent input: invalid length 4, expected struct SweAgentInput with 3 elements "
       "at line 1 column 17"},
      {"[\"a\",\"b\",\"c\",\n \"d\", \"e\"]",
       "invalid SWE agent input: invalid length 5, expected struct SweAgentInput with 3 elements "
       "at line 2 column 10"},
      {R"({"instance_id":"a","repo_path":"/r","prompt":"p"} {})",
       "invalid SWE agent input: trailing characters at line 1 column 51"},
  };
  for (const auto& c : cases) {
    auto got = parse_swe_agent_input(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(SweAgentOutput, IsOneCompactObjectWithStandardEscaping) {
  const SweAgentOutput output{"inst\"1\\", "a\x01\x1f\x7f\b\t\n\f\r/\xc3\xa9\xe2\x82\xac",
                              std::string("x\0y", 3)};
  EXPECT_EQ(render_swe_agent_output(output),
            "{\"instance_id\":\"inst\\\"1\\\\\",\"patch\":\"a\\u0001\\u001f\x7f\\b\\t\\n\\f\\r/"
            "\xc3\xa9\xe2\x82\xac\",\"final_text\":\"x\\u0000y\"}");
}

}  // namespace
}  // namespace korvane::benchmark
