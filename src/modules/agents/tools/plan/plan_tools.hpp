#pragma once

// The plan tools: `write_plan` writes a new plan file for the current chat session and records
// its id for the run's output; `update_plan_status` rewrites an existing plan with a new status.
// Both announce the plan's new state as "chat-plan-artifact"; a failed announcement is one line
// on standard error, never an error of the call. Every file they write is reached through the
// path sandbox of the project root.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "app/app_handle.hpp"
#include "completion/request.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/tool_message_error.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools::plan {

inline constexpr const char* kPlanArtifactEvent = "chat-plan-artifact";

// The ids of the plans written during one run, in the order written; shared between the run and
// its `write_plan` tools. The lock is held only to append or take.
struct PlanArtifacts {
  std::mutex mutex;
  std::vector<std::string> ids;
};

struct WritePlanArgs {
  std::string title;
  std::string content;
};

struct UpdatePlanStatusArgs {
  std::string plan_id;
  std::string status;
};

// The answer of `write_plan`; `update_plan_status` answers with the same four fields.
struct WritePlanOutput {
  std::string id;
  std::string path;
  std::string title;
  std::string status;
};

constexpr auto json_fields(const WritePlanArgs*) {
  namespace json = quorl::json;
  return json::record("WritePlanArgs", json::field("title", &WritePlanArgs::title),
                      json::field("content", &WritePlanArgs::content));
}

constexpr auto json_fields(const UpdatePlanStatusArgs*) {
  namespace json = quorl::json;
  return json::record("UpdatePlanStatusArgs",
                      json::field("plan_id", &UpdatePlanStatusArgs::plan_id),
                      json::field("status", &UpdatePlanStatusArgs::status));
}

using UpdatePlanStatusOutput = WritePlanOutput;

constexpr auto json_fields(const WritePlanOutput*) {
  namespace json = quorl::json;
  using O = WritePlanOutput;
  return json::record("WritePlanOutput", json::field("id", &O::id), json::field("path", &O::path),
                      json::field("title", &O::title), json::field("status", &O::status));
}

using PlanError = ToolMessageError<"plan">;

inline constexpr std::size_t kSlugMaxBytes = 40;

class WritePlan {
 public:
  static constexpr std::string_view NAME = "write_plan";
  using Args = WritePlanArgs;
  using Output = WritePlanOutput;
  using Error = PlanError;
  static const std::string_view kDescription;
  static nlohmann::ordered_json parameters();

  WritePlan(app::AppHandle app, std::string project_path, std::string session_id,
            std::shared_ptr<PlanArtifacts> plan_artifacts)
      : app_(std::move(app)),
        project_path_(std::move(project_path)),
        session_id_(std::move(session_id)),
        plan_artifacts_(std::move(plan_artifacts)) {}

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }
  tl::expected<WritePlanOutput, PlanError> call(WritePlanArgs args, std::stop_token = {}) const;

 private:
  app::AppHandle app_;
  std::string project_path_;
  std::string session_id_;
  std::shared_ptr<PlanArtifacts> plan_artifacts_;
};

class UpdatePlanStatus {
 public:
  static constexpr std::string_view NAME = "update_plan_status";
  using Args = UpdatePlanStatusArgs;
  using Output = UpdatePlanStatusOutput;
  using Error = PlanError;
  static const std::string_view kDescription;
  static nlohmann::ordered_json parameters();

  UpdatePlanStatus(app::AppHandle app, std::string project_path)
      : app_(std::move(app)), project_path_(std::move(project_path)) {}

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }
  tl::expected<UpdatePlanStatusOutput, PlanError> call(UpdatePlanStatusArgs args,
                                                       std::stop_token = {}) const;

 private:
  app::AppHandle app_;
  std::string project_path_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(WritePlan tool);
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(UpdatePlanStatus tool);

}  // namespace korvane::agents::tools::plan
