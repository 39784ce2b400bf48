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

inline constexpr std::uint64_t kDefaultReferenceLimit = 50;
inline constexpr std::uint64_t kMaxReferenceLimit = 200;

struct FindReferencingSymbolsArgs {
  std::string query;
  std::optional<std::string> kind = std::nullopt;  // hard filter, used as given
  std::optional<std::string> path = std::nullopt;  // trimmed; blank counts as absent
  std::optional<std::uint32_t> line = std::nullopt;
  std::optional<std::uint32_t> column = std::nullopt;
  std::optional<std::uint64_t> limit = std::nullopt;  // none: 50; clamped to 1..200
  std::optional<bool> include_declaration = std::nullopt;
};

// The array form may leave out trailing values.
constexpr auto json_fields(const FindReferencingSymbolsArgs*) {
  namespace json = quorl::json;
  using A = FindReferencingSymbolsArgs;
  return json::record(
      "FindReferencingSymbolsArgs", json::field("query", &A::query),
      json::field("kind", &A::kind).or_default(), json::field("path", &A::path).or_default(),
      json::field("line", &A::line).or_default(), json::field("column", &A::column).or_default(),
      json::field("limit", &A::limit).or_default(),
      json::field("include_declaration", &A::include_declaration).or_default());
}

using FindReferencingSymbolsError = ToolMessageError<"find_referencing_symbols">;

// Where a declaration is used: the target settled by name or exact position, and the server's
// references with their enclosing symbols and context lines.
class FindReferencingSymbols {
 public:
  static constexpr std::string_view NAME = "find_referencing_symbols";
  using Args = FindReferencingSymbolsArgs;
  using Output = lsp::FindReferencingSymbolsOutput;
  using Error = FindReferencingSymbolsError;
  static constexpr std::string_view kDescription =
      "Find LSP-backed references/usages for a declaration symbol. Prefer this for 'where is X "
      "used/called/referenced?' in supported languages. It resolves a target by query/kind/path, "
      "or uses an exact 1-based path+line+column position when all three are provided. If target "
      "resolution is ambiguous, the tool returns candidates instead of guessing. Use "
      "`exec_command` with `rg` for arbitrary text, comments, strings, configs, filenames, "
      "unsupported languages, or after target_not_found when semantic references are "
      "unavailable.";
  static nlohmann::ordered_json parameters();

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const {
    return {std::string(NAME), std::string(kDescription), parameters()};
  }

  FindReferencingSymbols(std::string root, std::shared_ptr<lsp::LspRegistry> registry)
      : root_(std::move(root)), registry_(std::move(registry)) {}

  tl::expected<lsp::FindReferencingSymbolsOutput, FindReferencingSymbolsError> call(
      FindReferencingSymbolsArgs args, std::stop_token stop = {}) const;

 private:
  std::string root_;
  std::shared_ptr<lsp::LspRegistry> registry_;
};

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(FindReferencingSymbols tool);

}  // namespace korvane::agents::tools
