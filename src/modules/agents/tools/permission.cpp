/*
 * Decides whether a tool call must wait for the user in safe mode. Listed tools pass,
 * `exec_command` is judged by its arguments, and any other tool needs approval. For a command, a
 * destructive flag, a known phrase anywhere in the text or a listed program as its first word is
 * enough.
 */
#include "modules/agents/tools/permission.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace korvane::agents::tools {

namespace {

// A tool not named here needs approval by default, so a new tool asks until it is added. Keep the
// array size equal to the number of names.
constexpr std::array<std::string_view, 8> kNoApproval = {
    "read_file",   "write_file",  "patch_file",  "web_search",
    "notes_query", "notes_write", "tasks_query", "tasks_write"};

// Searched for in the lowercased command, so entries must be lowercase. The size must match the
// entries: a spare slot would be an empty string, which is found in every command.
constexpr std::array<std::string_view, 8> kDangerousPatterns = {
    "git push --force", "git push -f", "git reset --hard", "git clean -f",
    "> /dev/",          "| sh",        "| bash",           "| zsh"};

constexpr std::array<std::string_view, 19> kDangerousPrograms = {
    "rm",     "mv",     "dd",      "del",     "kill",    "sudo",  "doas",
    "mkfs",   "halt",   "rmdir",   "pkill",   "chmod",   "chown", "fdisk",
    "reboot", "docker", "killall", "kubectl", "shutdown"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool command_needs_approval(std::string_view arguments) {
  // Without exceptions, bad JSON yields a discarded value that is not an object, so `cmd` stays
  // empty.
  auto args = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
  std::string cmd;
  if (args.is_object()) {
    auto destructive = args.find("is_destructive");
    // The type is tested before `get`, which would throw on a value that is not a boolean. A flag
    // of false does not exempt the command from the checks below.
    if (destructive != args.end() && destructive->is_boolean() && destructive->get<bool>()) {
      return true;
    }
    auto found = args.find("cmd");
    if (found != args.end() && found->is_string()) cmd = found->get<std::string>();
  }
  std::string_view trimmed = quorl::text::trim_unicode_whitespace(cmd);
  const std::string lowered = quorl::text::ascii_lowercase(trimmed);
  for (auto pattern : kDangerousPatterns) {
    if (lowered.find(pattern) != std::string::npos) return true;
  }
  // Takes the first word and drops its directories: "/bin/rm -r x" gives "/bin/rm", then "rm". An
  // empty command gives an empty name, which is not listed. The lambda takes `unsigned char`
  // because `isspace` is undefined for negative values.
  auto word_end =
      std::find_if(trimmed.begin(), trimmed.end(), [](unsigned char c) { return std::isspace(c); });
  std::string_view first(trimmed.begin(), word_end);
  auto slash = first.rfind('/');
  std::string_view program = slash == std::string_view::npos ? first : first.substr(slash + 1);
  return contains(kDangerousPrograms, program);
}

}  // namespace

bool needs_approval_safe_mode(std::string_view tool_name, std::string_view arguments) {
  if (contains(kNoApproval, tool_name)) return false;
  if (tool_name == "exec_command") return command_needs_approval(arguments);
  return true;
}

}  // namespace korvane::agents::tools
