/*
 * Checks both ends of the program's JSON exchange: reading the task record and producing the
 * result line. Input cases compare the parsed fields or the exact error text, position included.
 * Output is checked by comparing three routes to the same text: render_swe_agent_output,
 * write_swe_agent_output through a real file descriptor, and the general serializer as the
 * reference. Rendered text has no newline at its end, while the written line has one.
 */
#include "benchmark/swe_agent_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/dump.hpp"
#include "json/write.hpp"

namespace korvane::benchmark {
namespace {

TEST(SweAgentInput, AcceptsTheObjectAndArrayForms) {
  struct Case {
    std::string text;
    SweAgentInput expected;
  };
  // In the object form the order of keys is free and an unknown key such as "extra" is skipped. In
  // the array form position decides: "a", "b", "c" become instance_id, repo_path and prompt. Empty
  // strings are accepted, so a field must be present but need not hold text.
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
      {"",
       "invalid SWE agent input: no task came on standard input; give one JSON record "
       "{\"instance_id\", \"repo_path\", \"prompt\"}, as in korvane-swe < task.json"},
      {" \r\n\t",
       "invalid SWE agent input: no task came on standard input; give one JSON record "
       "{\"instance_id\", \"repo_path\", \"prompt\"}, as in korvane-swe < task.json"},
      // Whitespace outside JSON's own is no blank: the reader names it.
      {"\v", "invalid SWE agent input: expected value at line 1 column 1"},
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

// The result line as the serializer writes the record's JSON value, the way it was always made.
std::string reference_line(const SweAgentOutput& output) {
  return quorl::json::dump(quorl::json::to_value(output)) + "\n";
}

// What write_swe_agent_output puts into a file.
std::string written_line(const SweAgentOutput& output) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  // The ASSERT macros return without a value and so cannot be used in a function that returns a
  // string; EXPECT records the failure and this line leaves before the null file is used.
  if (file == nullptr) return {};
  auto written = write_swe_agent_output(::fileno(file), output);
  EXPECT_TRUE(written.has_value()) << written.error();
  std::string text;
  // Writing through the descriptor moved the file offset to the end of the line. Without going
  // back to the start, the loop below would read nothing.
  std::rewind(file);
  char buffer[65536];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Valid text several mebibytes long, so the writer's pieces end inside escapes and characters.
std::string long_text() {
  const std::string words[] = {"diff --git a/x b/x\n",
                               "\"q\"",
                               "\\",
                               "\t",
                               "\r\n",
                               "\x01\x1f",
                               "caf\xC3\xA9",
                               "\xE2\x82\xAC",
                               "\xF0\x9F\x98\x80",
                               "GIT binary patch\nliteral 3\nKcmZQzU}OLQ00961\n"};
  std::string text;
  // The text grows by whole words until it holds at least 3145728 + 12345 = 3158073 bytes, so it
  // never ends inside a character. The second index steps by 7 through the ten words, which
  // changes the neighbours: i = 1 adds words 1 and 7, i = 2 adds words 2 and 4.
  for (std::size_t i = 0; text.size() < (std::size_t{3} << 20) + 12345; ++i) {
    text += words[i % std::size(words)];
    text += words[(i * 7) % std::size(words)];
  }
  return text;
}

TEST(SweAgentOutput, WrittenLineIsTheSerializersTextForEveryKindOfText) {
  std::string every_byte;
  // The counter is an int because an eight-bit one could never reach 256 and the loop would not
  // end. From 0x80 up, the bytes in this order form no valid UTF-8 character.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  std::string valid_controls;
  for (int b = 0; b < 0x80; ++b) valid_controls.push_back(static_cast<char>(b));
  struct Case {
    std::string name;
    SweAgentOutput output;
  };
  // The last case puts an invalid byte after megabytes of valid text, so replacement has to work
  // late in a long value too, with a second long field following it.
  const std::vector<Case> cases = {
      {"empty", {"", "", ""}},
      {"every ASCII byte", {"i", valid_controls, valid_controls}},
      {"every byte, invalid UTF-8 replaced", {"i", every_byte, "ok"}},
      {"invalid final text", {"i\x01", "p", "bad \xC3 tail \xFF"}},
      {"multi-megabyte patch", {"django__django-1", long_text(), "done"}},
      {"multi-megabyte patch and text", {"x", long_text() + "\xFE", long_text()}},
  };
  for (const auto& c : cases) {
    const std::string expected = reference_line(c.output);
    EXPECT_EQ(written_line(c.output), expected) << c.name;
    EXPECT_EQ(render_swe_agent_output(c.output) + "\n", expected) << c.name;
  }
}

TEST(SweAgentOutput, AFailedWriteIsReported) {
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  // /dev/null opens for reading without trouble, but a write to that descriptor fails with EBADF,
  // which is error 9 on Linux. The descriptor is closed before the assertions, because a failing
  // ASSERT would leave the test early and leak it.
  auto written = write_swe_agent_output(read_only, {"i", long_text(), "t"});
  ::close(read_only);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "write stdout failed: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace korvane::benchmark
