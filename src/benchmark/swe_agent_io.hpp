#pragma once

// The task record read from standard input and the result line written to standard output.

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "json/record.hpp"

namespace korvane::benchmark {

struct SweAgentInput {
  std::string instance_id;
  std::string repo_path;
  std::string prompt;
};

constexpr auto json_fields(const SweAgentInput*) {
  namespace json = quorl::json;
  return json::record("SweAgentInput", json::field("instance_id", &SweAgentInput::instance_id),
                      json::field("repo_path", &SweAgentInput::repo_path),
                      json::field("prompt", &SweAgentInput::prompt));
}

struct SweAgentOutput {
  std::string instance_id;
  std::string patch;
  std::string final_text;
};

constexpr auto json_fields(const SweAgentOutput*) {
  namespace json = quorl::json;
  return json::record("SweAgentOutput", json::field("instance_id", &SweAgentOutput::instance_id),
                      json::field("patch", &SweAgentOutput::patch),
                      json::field("final_text", &SweAgentOutput::final_text));
}

// Reads the task record: an object (other keys ignored) or an array of the three strings, with
// only whitespace after it. The error is "invalid SWE agent input: " and the reader's message,
// or, for a text of whitespace only, words saying that no task came and how to give one.
tl::expected<SweAgentInput, std::string> parse_swe_agent_input(std::string_view text);

// The compact JSON text of the result, without the line feed.
std::string render_swe_agent_output(const SweAgentOutput& output);

// The same text followed by a line feed, written to `fd` in pieces of about a mebibyte as it is
// escaped, so a patch of any size is never copied whole. A failed write ends the writing:
// "write stdout failed: {os error}".
tl::expected<void, std::string> write_swe_agent_output(int fd, const SweAgentOutput& output);

}  // namespace korvane::benchmark
