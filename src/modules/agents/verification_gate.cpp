/*
 * Decides whether a patch may pass, using only the transcript and the paths the patch changes.
 * Both `assess_patch` and `assess_patch_text` reduce the paths to one yes or no through
 * `path_requires_verification`, then leave the decision to `judge`. That looks for either of two
 * proofs: a verify sub-agent's verdict, or an `exec_command` call paired by its id with a result
 * that passed. Evidence that is missing or cannot be read counts as no evidence. No state is kept
 * between calls.
 */
#include "modules/agents/verification_gate.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "json/parse.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace korvane::agents::verification_gate {

namespace {

using chat::SubagentPart;
using chat::ToolCallPart;
using chat::ToolResultPart;
using chat::TurnPart;
using nlohmann::ordered_json;

// Entries must be lower case, because commands are lowercased before the search. The array size
// must equal the number of entries: a larger size would add empty strings, and an empty pattern is
// found in every command.
constexpr std::array<std::string_view, 29> kVerificationCommands = {"cargo test",
                                                                    "cargo check",
                                                                    "cargo build",
                                                                    "pnpm test",
                                                                    "pnpm typecheck",
                                                                    "pnpm build",
                                                                    "pnpm lint",
                                                                    "npm test",
                                                                    "npm run test",
                                                                    "npm run typecheck",
                                                                    "npm run build",
                                                                    "npm run lint",
                                                                    "yarn test",
                                                                    "yarn typecheck",
                                                                    "yarn build",
                                                                    "yarn lint",
                                                                    "bun test",
                                                                    "bun run test",
                                                                    "bun run build",
                                                                    "go test",
                                                                    "go build",
                                                                    "pytest",
                                                                    "python -m pytest",
                                                                    "mypy",
                                                                    "ruff check",
                                                                    "biome check",
                                                                    "tsc",
                                                                    "vitest",
                                                                    "jest"};

// Lower case and without the dot, the form in which `path_requires_verification` looks them up.
// The size must match the entry count here too, or an empty extension would be in the list.
constexpr std::array<std::string_view, 27> kCodeExtensions = {
    "c",   "h",   "rs",  "ts",   "js",   "py",   "go",   "kt",   "cs",
    "rb",  "sh",  "tsx", "jsx",  "mjs",  "cjs",  "css",  "cpp",  "hpp",
    "php", "yml", "sql", "toml", "json", "scss", "java", "yaml", "swift"};

// The third whitespace-separated word of `line`, if there is one.
std::optional<std::string_view> third_word(std::string_view line) {
  // Counts from 0, so in "diff --git a/x.c b/x.c" word 0 is "diff", word 1 "--git" and word 2
  // "a/x.c".
  for (int word = 0;; ++word) {
    while (!line.empty() && quorl::text::is_ascii_space(line.front())) line.remove_prefix(1);
    // The line ran out before a third word began.
    if (line.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < line.size() && !quorl::text::is_ascii_space(line[end])) ++end;
    // The result is a view into the caller's text and lives only as long as that does.
    if (word == 2) return line.substr(0, end);
    line.remove_prefix(end);
  }
}

// Walks the patch line by line and stops at the first header whose path needs verification. For
// "diff --git a/src/x.cpp b/src/x.cpp" the third word is "a/src/x.cpp", which is judged as
// "src/x.cpp".
bool patch_touches_code(std::string_view patch) {
  constexpr std::string_view kDiffHeader = "diff --git ";
  while (!patch.empty()) {
    std::size_t newline = patch.find('\n');
    std::string_view line = patch.substr(0, newline);
    // The last line may lack a newline; taking the whole remainder then ends the loop. Adding 1 to
    // npos would wrap to 0 and never advance.
    patch.remove_prefix(newline == std::string_view::npos ? patch.size() : newline + 1);
    // Drops the carriage return of a CRLF line ending, so that it cannot become part of the line.
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // The header must start the line. Added, removed and context lines begin with "+", "-" or a
    // blank, so a header quoted inside a changed file is not taken for a real one.
    if (line.size() < kDiffHeader.size() || !line.starts_with(kDiffHeader)) continue;
    std::optional<std::string_view> path = third_word(line);
    if (!path) continue;
    while (path->starts_with("a/")) path->remove_prefix(2);
    if (path_requires_verification(*path)) return true;
  }
  return false;
}

// A verify child that ran to its end but found failures has not verified anything.
bool verify_subagent_succeeded(const std::vector<TurnPart>& transcript) {
  return std::any_of(transcript.begin(), transcript.end(), [](const TurnPart& part) {
    const SubagentPart* sub = chat::subagent_part(part);
    return sub != nullptr && sub->subagent_type == "verify" && sub->status == "ok" &&
           verdict_is_pass(sub->result);
  });
}

// The pattern may stand anywhere in the command, so "cd core && Cargo Test --all" matches "cargo
// test" once lowercased.
bool is_verification_command(std::string_view command) {
  std::string normalized = quorl::text::ascii_lowercase(command);
  std::string_view text = quorl::text::trim_unicode_whitespace(normalized);
  return std::any_of(
      kVerificationCommands.begin(), kVerificationCommands.end(),
      [&](std::string_view pattern) { return text.find(pattern) != std::string_view::npos; });
}

// Passing needs an object with an integer `exit_code` of 0. A missing, null or fractional code
// does not pass.
bool result_passed(const ordered_json& output) {
  if (!output.is_object()) return false;
  auto timed_out = output.find("timed_out");
  // Looked at before the exit code, so a run that timed out fails even if it reports 0. An absent
  // or non-boolean flag counts as not timed out.
  if (timed_out != output.end() && timed_out->is_boolean() && timed_out->get<bool>()) {
    return false;
  }
  auto exit_code = output.find("exit_code");
  if (exit_code == output.end()) return false;
  // The library holds signed and unsigned integers as separate kinds, and `is_number_integer` is
  // true for both, so the unsigned kind is tested first and read in its own type.
  if (exit_code->is_number_unsigned()) return exit_code->get<std::uint64_t>() == 0;
  if (exit_code->is_number_integer()) return exit_code->get<std::int64_t>() == 0;
  return false;
}

}  // namespace

namespace {

// The shared decision: none lets the patch pass, a string refuses it. The transcript is searched
// only when code was touched, and either proof is enough by itself.
std::optional<std::string> judge(const std::vector<TurnPart>& transcript, bool touches_code) {
  if (!touches_code) return std::nullopt;
  if (verify_subagent_succeeded(transcript)) return std::nullopt;
  if (has_verification_command(transcript)) return std::nullopt;
  return std::string(kRefusal);
}

}  // namespace

std::optional<std::string> assess_patch_text(const std::vector<TurnPart>& transcript,
                                             std::string_view patch) {
  // A patch of white space alone changes nothing and passes without a look at the transcript.
  if (quorl::text::trim_unicode_whitespace(patch).empty()) return std::nullopt;
  return judge(transcript, patch_touches_code(patch));
}

std::optional<std::string> assess_patch(const std::vector<TurnPart>& transcript,
                                        std::string_view patch,
                                        const std::vector<std::string>& changed_paths) {
  // A blank patch passes here whatever `changed_paths` holds.
  if (quorl::text::trim_unicode_whitespace(patch).empty()) return std::nullopt;
  return judge(transcript,
               std::any_of(changed_paths.begin(), changed_paths.end(),
                           [](const std::string& p) { return path_requires_verification(p); }));
}

bool path_requires_verification(std::string_view path) {
  // Lowercased so that "Main.CPP" is judged like "main.cpp".
  std::string lower = quorl::text::ascii_lowercase(path);
  std::string_view p = lower;
  if (p.ends_with(".md") || p.ends_with(".txt") || p.ends_with(".svg")) return false;
  std::size_t dot = p.rfind('.');
  // Takes what follows the last dot: "web/app.test.tsx" gives "tsx". Without a dot the whole path
  // is compared, so "Makefile" becomes "makefile" and matches nothing.
  std::string_view extension = dot == std::string_view::npos ? p : p.substr(dot + 1);
  return std::find(kCodeExtensions.begin(), kCodeExtensions.end(), extension) !=
         kCodeExtensions.end();
}

// The first line that carries the label decides; later verdict lines are not read.
bool verdict_is_pass(std::string_view result) {
  constexpr std::string_view kLabel = "Verdict:";
  while (!result.empty()) {
    const std::size_t newline = result.find('\n');
    const std::string_view line = result.substr(0, newline);
    result.remove_prefix(newline == std::string_view::npos ? result.size() : newline + 1);
    // Built anew for each line; `text` and `value` below are views into it and must not outlive
    // the round.
    std::string plain;
    for (char c : line) {
      // Removes Markdown emphasis wherever it stands, so "**Verdict:** PASS" is read as "Verdict:
      // PASS".
      if (c != '*') plain.push_back(c);
    }
    std::string_view text = quorl::text::trim_unicode_whitespace(plain);
    // A list or heading marker may stand in front.
    while (!text.empty() && (text.front() == '-' || text.front() == '#' || text.front() == '>' ||
                             quorl::text::is_ascii_space(text.front()))) {
      text.remove_prefix(1);
    }
    // The label is matched with its exact case and must come first once the markers are gone.
    if (!text.starts_with(kLabel)) continue;
    const std::string_view value = quorl::text::trim_unicode_whitespace(text.substr(kLabel.size()));
    std::size_t word_end = 0;
    while (word_end < value.size() && value[word_end] >= 'A' && value[word_end] <= 'Z') ++word_end;
    // The leading run of capitals must be exactly PASS: "PASS." yields "PASS" and is accepted,
    // while "PASSED" and "Pass" (run "P") are not. The two searches cover the rest of the line, so
    // "PASS / FAIL" is rejected.
    return value.substr(0, word_end) == "PASS" && value.find("FAIL") == std::string_view::npos &&
           value.find("PARTIAL") == std::string_view::npos;
  }
  return false;
}

// Works in two passes: the first collects commands by call id, the second looks up each result's
// command. A result is therefore matched wherever its call stands in the transcript.
bool has_verification_command(const std::vector<TurnPart>& transcript) {
  std::unordered_map<std::string, std::string> commands;
  for (const auto& part : transcript) {
    const auto* call = std::get_if<ToolCallPart>(&part);
    if (call == nullptr || call->name != "exec_command") continue;
    if (auto command = command_from_arguments(call->arguments)) {
      // If an id occurs twice, the later command replaces the earlier one.
      commands.insert_or_assign(call->internal_call_id, std::move(*command));
    }
  }
  for (const auto& part : transcript) {
    const auto* result = std::get_if<ToolResultPart>(&part);
    if (result == nullptr) continue;
    auto it = commands.find(result->internal_call_id);
    // Skips results of other tools, whose ids were never collected, and results of commands that
    // verify nothing.
    if (it == commands.end() || !is_verification_command(it->second)) continue;
    // One passing run is enough; failed runs before or after it do not cancel it.
    if (result_passed(result->output)) return true;
  }
  return false;
}

std::optional<std::string> command_from_arguments(const ordered_json& arguments) {
  if (arguments.is_object()) {
    auto cmd = arguments.find("cmd");
    // An object without a string "cmd" ends the search with none, as does text that does not
    // parse.
    if (cmd != arguments.end() && cmd->is_string()) return cmd->get<std::string>();
    return std::nullopt;
  }
  if (arguments.is_string()) {
    auto parsed = quorl::json::parse(arguments.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    // The parsed value takes the same path again: the string {"cmd":"go test"} becomes an object
    // and yields "go test". Text encoded more than once loses one layer of quoting per call, so
    // the recursion ends.
    return command_from_arguments(*parsed);
  }
  return std::nullopt;
}

}  // namespace korvane::agents::verification_gate
