#pragma once

// The fixed texts of the system prompt, each ending in a line feed. "{TODAY}" and "{TOOLS}" are
// placeholders that the composer fills in.

#include <string_view>

namespace korvane::agents::prompts::texts {

extern const std::string_view kRole;
extern const std::string_view kOperatingPrinciples;
extern const std::string_view kPlanMode;
extern const std::string_view kWorkflow;
extern const std::string_view kVerification;
extern const std::string_view kTools;
extern const std::string_view kNotesToolsTemplate;
extern const std::string_view kNotesPolicy;
extern const std::string_view kTaskToolsTemplate;
extern const std::string_view kTaskPolicy;
extern const std::string_view kMcpToolsTemplate;
extern const std::string_view kSafety;
extern const std::string_view kReporting;
extern const std::string_view kHardOutputRules;  // without a final line feed

extern const std::string_view kNotesQueryLine;
extern const std::string_view kNotesWriteLine;
extern const std::string_view kNotesDeleteLine;
extern const std::string_view kTasksQueryLine;
extern const std::string_view kTasksWriteLine;

}  // namespace korvane::agents::prompts::texts
