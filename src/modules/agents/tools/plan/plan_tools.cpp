/*
 * Writes plan files and changes their status, reporting each outcome to the caller and as an
 * event. Both calls take the same route: settle the plan's fields in memory, open the target
 * through the sandbox, replace the whole file with the rendered text, then emit the event and
 * build the answer. Nothing is announced until the write has succeeded, and every earlier failure
 * returns at once as a PlanError. Writing a new plan also appends its id to the list shared with
 * the run, under that list's mutex.
 */
#include "modules/agents/tools/plan/plan_tools.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/uuid.hpp"
#include "files/beneath.hpp"
#include "files/file_io.hpp"
#include "files/sandbox.hpp"
#include "modules/agents/tools/plan/plan_file.hpp"
#include "modules/agents/tools/schema.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools::plan {

using nlohmann::ordered_json;

namespace {

PlanError fail(std::string message) { return PlanError{std::move(message)}; }

// Exact, case-sensitive match: "Draft" is refused. The same three words stand in the enum of
// UpdatePlanStatus::parameters(), so a new status has to be added in both places.
bool is_plan_status(std::string_view status) {
  return status == "draft" || status == "implemented" || status == "rejected";
}

// Creates the plan directory and its parents below the project root without following a link.
tl::expected<void, std::string> make_plan_dir(const std::string& project_path) {
  // Gives both failure sources below, the open of the root and the making of the folders, the same
  // "mkdir .korvaneos/plan: ..." wording.
  auto failed = [](int err) {
    return tl::unexpected(fmt::format("mkdir {}: {}", kPlanDir, process::os_error_text(err)));
  };
  // O_PATH yields a handle that serves only as a starting point for calls relative to it, and
  // O_DIRECTORY makes the open fail when the root is not a directory.
  process::Fd root(::open(project_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // errno has to be read here, before another system call can overwrite it.
  if (!root) return failed(errno);
  auto made = files::make_folders_beneath(root.get(), std::filesystem::path(kPlanDir));
  if (!made) return failed(made.error());
  return {};
}

// The plan file `name` as the sandbox allows it; its refusal comes back as it is.
tl::expected<files::SandboxEntry, std::string> open_plan_entry(const std::string& project_path,
                                                               const std::string& name) {
  // The folder is asked for as an existing one, which is why WritePlan::call runs make_plan_dir
  // first.
  auto entry = files::open_sandboxed(project_path, fmt::format("{}/{}", kPlanDir, name),
                                     files::SandboxFolder::kExisting);
  if (!entry) {
    // A refusal keeps its own text. Other failures to open get the "write failed: " prefix that
    // write_entry also uses, so callers see one wording for both stages.
    if (entry.error().refused()) return tl::unexpected(entry.error().refusal);
    return tl::unexpected("write failed: " + entry.error().text());
  }
  return std::move(*entry);
}

// Makes `text` the whole of the file, keeping the mode of a regular file it replaces.
tl::expected<void, std::string> write_entry(const files::SandboxEntry& entry,
                                            std::string_view text) {
  struct stat existing {};
  // With AT_SYMLINK_NOFOLLOW a link is judged as itself, not as its target, so it does not count
  // as a regular file. For a link or a missing file `existing` is not handed on and a null pointer
  // goes to replace_file.
  const bool replaces =
      ::fstatat(entry.folder.get(), entry.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(existing.st_mode);
  auto written =
      files::replace_file(entry.folder.get(), entry.name, text, replaces ? &existing : nullptr);
  if (!written) return tl::unexpected("write failed: " + written.error());
  return {};
}

// Both tools send this same payload. `content` is the body alone, without the header block, and
// `path` is the project-relative one that the tool also returns.
void emit_artifact(const app::AppHandle& app, std::string_view tool, const Frontmatter& plan,
                   const std::string& path) {
  ordered_json payload = ordered_json::object();
  payload["id"] = plan.id;
  payload["session_id"] = plan.session_id;
  payload["path"] = path;
  payload["title"] = plan.title;
  payload["status"] = plan.status;
  payload["content"] = plan.body;
  payload["created_at"] = plan.created_at;
  payload["updated_at"] = plan.updated_at;
  // The file is already on disk at this point, so a failed emit leaves the result of the call as
  // it is.
  auto sent = app.emit(kPlanArtifactEvent, payload);
  if (!sent) {
    std::fputs(fmt::format("{}: emit failed: {}\n", tool, sent.error().to_string()).c_str(),
               stderr);
  }
}

}  // namespace

const std::string_view WritePlan::kDescription =
    "Create a new plan artifact. Writes a markdown file with frontmatter to "
    ".korvaneos/plan/<slug>.md. Call this once after you've researched and are ready to propose "
    "a plan. The user will review the plan and decide whether to implement. Do not include your "
    "own frontmatter in `content` \u2014 this tool writes it for you.";

// The property names must match those in json_fields for WritePlanArgs, which names the fields of
// the arguments.
ordered_json WritePlan::parameters() {
  ordered_json properties = ordered_json::object();
  properties["title"] =
      schema::property("string", "Short plan title (used for the filename and card header).");
  properties["content"] = schema::property(
      "string",
      "Plan body in markdown. Include context, steps, files to change, and verification.");
  return schema::object({"title", "content"}, std::move(properties));
}

tl::expected<WritePlanOutput, PlanError> WritePlan::call(WritePlanArgs args,
                                                         std::stop_token) const {
  if (auto made = make_plan_dir(project_path_); !made) return tl::unexpected(fail(made.error()));
  const std::string id = base::random_uuid();
  // A title "Add Login!" with an id starting "1b4e28ba-" gives "add-login-1b4e28ba.md". The id
  // group keeps plans with equal titles apart. The title must be used here, before it is moved
  // into `plan` below.
  const std::string name =
      fmt::format("{}-{}.md", slugify(args.title, kSlugMaxBytes), short_id(id));
  const std::string path = fmt::format("{}/{}", kPlanDir, name);
  auto entry = open_plan_entry(project_path_, name);
  if (!entry) return tl::unexpected(fail(std::move(entry.error())));
  // One reading of the clock serves both timestamps, so a new plan has equal created_at and
  // updated_at.
  auto now = sqlite_now(app_);
  if (!now) return tl::unexpected(fail(std::move(now.error())));
  // Positional initialisation: the values must stay in the order in which Frontmatter declares its
  // fields. Since these are all strings, a swapped pair would still compile.
  Frontmatter plan{id,   session_id_, std::move(args.title),  "draft",
                   *now, *now,        std::move(args.content)};
  if (auto written = write_entry(*entry, plan.render()); !written) {
    return tl::unexpected(fail(std::move(written.error())));
  }
  {
    // The id is recorded only once the file is written, so a failed call leaves no id behind. The
    // block ends the lock before the event is sent. The pointer is used unchecked, so the
    // constructor must be given a real object.
    std::lock_guard lock(plan_artifacts_->mutex);
    plan_artifacts_->ids.push_back(id);
  }
  emit_artifact(app_, NAME, plan, path);
  // Title and status are read from `plan`, because args.title has been moved from.
  return WritePlanOutput{plan.id, path, plan.title, plan.status};
}

const std::string_view UpdatePlanStatus::kDescription =
    "Update the status field of an existing plan artifact by id. Valid statuses: `draft`, "
    "`implemented`, `rejected`. Call with `implemented` after you have finished carrying out "
    "every step of the plan.";

ordered_json UpdatePlanStatus::parameters() {
  ordered_json properties = ordered_json::object();
  properties["plan_id"] = schema::property(
      "string", "Plan id (the `id` field from the write_plan output / frontmatter).");
  properties["status"] =
      schema::property("string", "New status value.", {"draft", "implemented", "rejected"});
  return schema::object({"plan_id", "status"}, std::move(properties));
}

tl::expected<UpdatePlanStatusOutput, PlanError> UpdatePlanStatus::call(UpdatePlanStatusArgs args,
                                                                       std::stop_token) const {
  // Checked before any file is read, so a bad status fails the same way whether or not the plan
  // exists.
  if (!is_plan_status(args.status)) {
    return tl::unexpected(fail(fmt::format("invalid status: {}", args.status)));
  }
  auto found = find_plan_by_id(project_path_, args.plan_id);
  if (!found) return tl::unexpected(fail(std::move(found.error())));
  auto now = sqlite_now(app_);
  if (!now) return tl::unexpected(fail(std::move(now.error())));
  // A reference into `found`: the edits change only the copy in memory, and a failure before
  // write_entry leaves the file untouched. Id, session, title, created_at and body are carried
  // over as parsed.
  Frontmatter& plan = found->plan;
  plan.status = std::move(args.status);
  plan.updated_at = std::move(*now);
  // Only the file name is taken from the search result; the file is opened anew through the
  // sandbox instead of by the found path.
  auto entry = open_plan_entry(project_path_, found->path.filename().string());
  if (!entry) return tl::unexpected(fail(std::move(entry.error())));
  if (auto written = write_entry(*entry, plan.render()); !written) {
    return tl::unexpected(fail(std::move(written.error())));
  }
  // Turns the found path into the project-relative form, so the event and the answer carry the
  // same kind of path as those of WritePlan.
  const std::string path = relative_plan_path(project_path_, found->path);
  emit_artifact(app_, NAME, plan, path);
  return UpdatePlanStatusOutput{plan.id, path, plan.title, plan.status};
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(WritePlan tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(UpdatePlanStatus tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools::plan
