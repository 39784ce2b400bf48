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

struct WriteFileArgs {
  std::string path;
  std::string content;
  bool append_mode = false;
};

struct WriteFileOutput {
  std::string path;  // as the model wrote it
  std::uint64_t bytes_written = 0;
  std::string mode;  // "append" or "overwrite"
  bool created = false;
  std::optional<nlohmann::ordered_json> diagnostics;  // left out when none could be had
  // Why there are none, when a language serves the file.
  std::optional<std::string> diagnostics_unavailable;
};

constexpr auto json_fields(const WriteFileArgs*) {
  namespace json = quorl::json;
  return json::record("WriteFileArgs", json::field("path", &WriteFileArgs::path),
                      json::field("content", &WriteFileArgs::content),
                      json::field("append_mode", &WriteFileArgs::append_mode).or_default());
}

constexpr auto json_fields(const WriteFileOutput*) {
  namespace json = quorl::json;
  using O = WriteFileOutput;
  return json::record(
      "WriteFileOutput", json::field("path", &O::path),
      json::field("bytes_written", &O::bytes_written), json::field("mode", &O::mode),
      json::field("created", &O::created),
      json::field("diagnostics", &O::diagnostics).omit_if_none(),
      json::field("diagnostics_unavailable", &O::diagnostics_unavailable).omit_if_none());
}

using WriteFileError = ToolMessageError<"write_file">;

// Creates, overwrites or appends to a file inside the project root. An existing file may be
// written only after the session has read all of it and while it is unchanged on disk.
class WriteFile {
 public:
  static constexpr std::string_view NAME = "write_file";
  using Args = WriteFileArgs;
  using Output = WriteFileOutput;
  using Error = WriteFileError;
  static constexpr std::string_view kDescription =
      "Write text content to a file. With `append_mode: true` content is appended to the end of "
      "the file; otherwise the file is overwritten (or created if missing). Parent directories "
      "are created on demand.";
  static nlohmann::ordered_json parameters();

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }

  explicit WriteFile(EditContext context) : context_(std::move(context)) {}

  tl::expected<WriteFileOutput, WriteFileError> call(WriteFileArgs args,
                                                     std::stop_token stop = {}) const;

 private:
  EditContext context_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(WriteFile tool);

}  // namespace korvane::agents::tools
