/*
 * Builds the prompt text in two stages. select picks the fragments for the current mode and fills
 * their placeholders, then compose joins them with blank lines and appends the parts that vary by
 * run. Order matters, because the closing rules are meant to be read after everything else.
 * Nothing is kept between calls.
 */
#include "modules/agents/prompts/composer.hpp"

#include <fmt/format.h>

#include "modules/agents/prompts/fragment_texts.hpp"
#include "text/unicode.hpp"

namespace korvane::agents::prompts {

namespace {

// Makes one pass over `text`, so a placeholder occurring inside `value` is left alone. The
// placeholder must not be empty, since `from` would then never advance.
std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(placeholder, from)) != std::string_view::npos;) {
    out.append(text, from, at - from);
    out.append(value);
    from = at + placeholder.size();
  }
  out.append(text, from);
  return out;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string skills_fragment(const std::vector<SkillEntry>& skills) {
  std::string out = "<available_skills>";
  for (const auto& skill : skills) {
    out += fmt::format(
        "\n<skill>\n<name>{}</name>\n<description>{}</description>\n<path>{}</path>\n</skill>",
        skill.name, skill.description, skill.path);
  }
  out += "\n</available_skills>";
  return out;
}

}  // namespace

namespace fragments {

std::vector<std::string> select(const PromptComposer& flags,
                                const std::vector<std::string>& mcp_tools,
                                const std::vector<SkillEntry>& skills, std::string_view today) {
  std::vector<std::string> out;
  out.emplace_back(texts::kRole);
  out.emplace_back(texts::kOperatingPrinciples);
  if (flags.plan_mode) {
    out.push_back(replace_all(texts::kPlanMode, "{TODAY}", today));
  } else {
    out.emplace_back(texts::kWorkflow);
  }
  out.emplace_back(texts::kVerification);
  out.emplace_back(texts::kTools);

  std::vector<std::string_view> notes_lines{texts::kNotesQueryLine};
  std::vector<std::string_view> task_lines{texts::kTasksQueryLine};
  // Plan mode keeps only the query lines, so these sections describe no tool that changes notes or
  // tasks.
  if (!flags.plan_mode) {
    notes_lines.push_back(texts::kNotesWriteLine);
    notes_lines.push_back(texts::kNotesDeleteLine);
    task_lines.push_back(texts::kTasksWriteLine);
  }
  out.push_back(replace_all(texts::kNotesToolsTemplate, "{TOOLS}", join_lines(notes_lines)));
  out.emplace_back(texts::kNotesPolicy);
  out.push_back(replace_all(texts::kTaskToolsTemplate, "{TOOLS}", join_lines(task_lines)));
  out.emplace_back(texts::kTaskPolicy);

  // An enabled flag with no tools adds nothing, which avoids a section that introduces an empty
  // list.
  if (flags.mcp_enabled && !mcp_tools.empty()) {
    std::vector<std::string> lines;
    lines.reserve(mcp_tools.size());
    for (const auto& name : mcp_tools) lines.push_back(fmt::format("- `{}`", name));
    out.push_back(replace_all(texts::kMcpToolsTemplate, "{TOOLS}",
                              fmt::format("{}", fmt::join(lines, "\n"))));
  }
  if (!skills.empty()) out.push_back(skills_fragment(skills));
  out.emplace_back(texts::kSafety);
  out.emplace_back(texts::kReporting);
  return out;
}

}  // namespace fragments

std::string PromptComposer::compose(const std::vector<std::string>& mcp_tools,
                                    const std::vector<SkillEntry>& skills, const EnvInfo& env,
                                    const std::optional<std::string>& summary) const {
  std::vector<std::string> parts = fragments::select(*this, mcp_tools, skills, env.today);
  // Only an estimate: two bytes per part for the separator, plus 1024 for what follows the parts.
  // Parts of 300 and 500 bytes reserve 1024 + 302 + 502 = 1828; a longer prompt just makes the
  // string grow.
  std::size_t room = 1024;
  for (const auto& part : parts) room += part.size() + 2;
  std::string prompt;
  prompt.reserve(room);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Strips the newline a fragment ends with, so the gap between parts is exactly one blank line.
    std::string_view part = parts[i];
    while (!part.empty() && part.back() == '\n') part.remove_suffix(1);
    if (i > 0) prompt += "\n\n";
    prompt += part;
  }
  prompt += "\n\n";
  prompt += env.render_block();
  if (summary) {
    // A summary of nothing but whitespace is treated like a missing one, so no bare heading
    // appears.
    std::string_view trimmed = quorl::text::trim_unicode_whitespace(*summary);
    if (!trimmed.empty()) {
      prompt += "\n\n# Conversation summary so far\n";
      prompt += trimmed;
    }
  }
  prompt += "\n\n";
  // Placed after the summary, which these rules claim to override.
  prompt += texts::kHardOutputRules;
  prompt += "\n";
  return prompt;
}

}  // namespace korvane::agents::prompts
