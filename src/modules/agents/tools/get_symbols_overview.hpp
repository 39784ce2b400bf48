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
#include "modules/agents/tools/tool_message_error.hpp"
#include "modules/lsp/references.hpp"

namespace korvane::lsp {
class LspRegistry;
}

namespace quorl::tool {
class ToolDyn;
}

namespace korvane::agents::tools {

inline constexpr std::uint64_t kMaxOverviewDepth = 3;

struct GetSymbolsOverviewArgs {
  std::string path;                                   // trimmed
  std::optional<std::uint64_t> depth = std::nullopt;  // none: 0; at most 3
};

// The array form may leave out the depth.
constexpr auto json_fields(const GetSymbolsOverviewArgs*) {
  namespace json = quorl::json;
  return json::record("GetSymbolsOverviewArgs", json::field("path", &GetSymbolsOverviewArgs::path),
                      json::field("depth", &GetSymbolsOverviewArgs::depth).or_default());
}

using GetSymbolsOverviewError = ToolMessageError<"get_symbols_overview">;

// One source file's symbols grouped by kind, with nested symbols down to a depth.
class GetSymbolsOverview {
 public:
  static constexpr std::string_view NAME = "get_symbols_overview";
  using Args = GetSymbolsOverviewArgs;
  using Output = lsp::GetSymbolsOverviewOutput;
  using Error = GetSymbolsOverviewError;
  static constexpr std::string_view kDescription =
      "Return a compact semantic overview of top-level symbols in one source file, optionally "
      "including children. Backed by language-server document symbols. Use this before reading "
      "broad file chunks when you know the file and need its classes, functions, methods, "
      "structs, interfaces, or modules. The input must be a file path relative to the project "
      "root.";
  static nlohmann::ordered_json parameters();

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }

  GetSymbolsOverview(std::string root, std::shared_ptr<lsp::LspRegistry> registry)
      : root_(std::move(root)), registry_(std::move(registry)) {}

  tl::expected<lsp::GetSymbolsOverviewOutput, GetSymbolsOverviewError> call(
      GetSymbolsOverviewArgs args, std::stop_token stop = {}) const;

 private:
  std::string root_;
  std::shared_ptr<lsp::LspRegistry> registry_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(GetSymbolsOverview tool);

}  // namespace korvane::agents::tools
