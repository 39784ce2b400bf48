#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "app/app_handle.hpp"
#include "completion/request.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/tool_message_error.hpp"

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools {

inline constexpr std::uint64_t kMaxReadBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultReadLimit = 200;

struct ReadFileArgs {
  std::string path;
  std::optional<std::uint64_t> offset = std::nullopt;  // 1-based first line; none or 0: line 1
  std::optional<std::uint64_t> limit = std::nullopt;   // none: 200; 0 counts as 1
};

struct ReadFileOutput {
  std::string path;
  std::uint64_t total_lines = 0;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  bool truncated = false;
  std::uint64_t remaining_lines = 0;
  std::string content;
};

constexpr auto json_fields(const ReadFileArgs*) {
  namespace json = quorl::json;
  return json::record("ReadFileArgs", json::field("path", &ReadFileArgs::path),
                      json::field("offset", &ReadFileArgs::offset),
                      json::field("limit", &ReadFileArgs::limit));
}

constexpr auto json_fields(const ReadFileOutput*) {
  namespace json = quorl::json;
  using O = ReadFileOutput;
  return json::record(
      "ReadFileOutput", json::field("path", &O::path), json::field("total_lines", &O::total_lines),
      json::field("start_line", &O::start_line), json::field("end_line", &O::end_line),
      json::field("truncated", &O::truncated), json::field("remaining_lines", &O::remaining_lines),
      json::field("content", &O::content));
}

using ReadFileError = ToolMessageError<"read_file">;

// The agent's text-file reader: a window of lines of a UTF-8 file inside the project root.
// Every successful read is noted in the FileReadCache state of `app` for the session, which is
// what later edits are checked against.
class ReadFile {
 public:
  static constexpr std::string_view NAME = "read_file";
  using Args = ReadFileArgs;
  using Output = ReadFileOutput;
  using Error = ReadFileError;
  static constexpr std::string_view kDescription =
      "Read a UTF-8 text file from the project. Returns a slice of lines starting at `offset` "
      "(1-based, default 1) for up to `limit` lines (default 200). Rejects binary files and "
      "files larger than 2 MiB.";
  static nlohmann::ordered_json parameters();

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }

  ReadFile(app::AppHandle app, std::string root, std::string session_id)
      : app_(std::move(app)), root_(std::move(root)), session_id_(std::move(session_id)) {}

  tl::expected<ReadFileOutput, ReadFileError> call(ReadFileArgs args,
                                                   std::stop_token stop = {}) const;

 private:
  app::AppHandle app_;
  std::string root_;
  std::string session_id_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(ReadFile tool);

}  // namespace korvane::agents::tools
