#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "completion/request.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/edit_context.hpp"
#include "modules/agents/tools/tool_message_error.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools {

struct PatchFileArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

struct PatchFileOutput {
  std::string path;  // as the model wrote it
  std::uint64_t replacements = 0;
  std::optional<nlohmann::ordered_json> diagnostics;  // left out when none could be had
  // Why there are none, when a language serves the file.
  std::optional<std::string> diagnostics_unavailable;
};

constexpr auto json_fields(const PatchFileArgs*) {
  namespace json = quorl::json;
  using A = PatchFileArgs;
  return json::record("PatchFileArgs", json::field("path", &A::path),
                      json::field("old_string", &A::old_string),
                      json::field("new_string", &A::new_string),
                      json::field("replace_all", &A::replace_all).or_default());
}

constexpr auto json_fields(const PatchFileOutput*) {
  namespace json = quorl::json;
  using O = PatchFileOutput;
  return json::record(
      "PatchFileOutput", json::field("path", &O::path),
      json::field("replacements", &O::replacements),
      json::field("diagnostics", &O::diagnostics).omit_if_none(),
      json::field("diagnostics_unavailable", &O::diagnostics_unavailable).omit_if_none());
}

using PatchFileError = ToolMessageError<"patch_file">;

// Replaces an exact, literal piece of an existing file, once (it must occur exactly once) or at
// every non-overlapping occurrence. The file must have been read in full by the session and be
// unchanged on disk since.
class PatchFile {
 public:
  static constexpr std::string_view NAME = "patch_file";
  using Args = PatchFileArgs;
  using Output = PatchFileOutput;
  using Error = PatchFileError;
  static constexpr std::string_view kDescription =
      "Edit a file by replacing `old_string` with `new_string`. By default `old_string` must "
      "match exactly once in the file; pass `replace_all: true` to substitute every occurrence. "
      "Both strings are treated literally (no regex).";
  static nlohmann::ordered_json parameters();

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }

  explicit PatchFile(EditContext context) : context_(std::move(context)) {}

  tl::expected<PatchFileOutput, PatchFileError> call(PatchFileArgs args,
                                                     std::stop_token stop = {}) const;

 private:
  EditContext context_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(PatchFile tool);

}  // namespace korvane::agents::tools
