#pragma once

// The check applied to a benchmark run's patch: a patch that changes code or configuration files
// is refused unless the transcript shows the change was verified, by a verify sub-agent that
// ended "ok" with the verdict PASS or by a passing verification command run through
// `exec_command`. Pure: reads no file and runs nothing.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agents/chat/turn_part.hpp"

namespace korvane::agents::verification_gate {

inline constexpr std::string_view kRefusal =
    "Verification gate: benchmark patch changes code/config files, but no verification command "
    "or successful verify subagent was observed.";

// None when the patch passes; the refusal message when it is refused. The changed paths are read
// from the patch's "diff --git" lines.
std::optional<std::string> assess_patch_text(const std::vector<chat::TurnPart>& transcript,
                                             std::string_view patch);

// The same judgement with the changed paths as git lists them, which a patch's header lines
// cannot always give (names with blanks, names git quotes).
std::optional<std::string> assess_patch(const std::vector<chat::TurnPart>& transcript,
                                        std::string_view patch,
                                        const std::vector<std::string>& changed_paths);

bool path_requires_verification(std::string_view path);

// Whether a verify child's final text gives the verdict PASS: its first line that reads
// "Verdict:" once asterisks and surrounding blanks are removed says PASS and neither FAIL nor
// PARTIAL. A text without such a line, or with FAIL or PARTIAL, does not pass.
bool verdict_is_pass(std::string_view result);

bool has_verification_command(const std::vector<chat::TurnPart>& transcript);

// The shell command of an `exec_command` call: the string "cmd" of an object, also when the
// object arrives as JSON text inside a string.
std::optional<std::string> command_from_arguments(const nlohmann::ordered_json& arguments);

}  // namespace korvane::agents::verification_gate
