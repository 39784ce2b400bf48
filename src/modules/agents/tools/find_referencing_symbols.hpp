#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "completion/request.hpp"
#include "json/record.hpp"
#include "modules/agents/tools/symbol_tool.hpp"
#include "modules/agents/tools/tool_message_error.hpp"
#include "modules/lsp/references.hpp"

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

// The tool's name, description and schema.
quorl::completion::ToolDefinition find_referencing_symbols_definition();

// Where a declaration is used: the target settled by name or exact position, and the server's
// references with their enclosing symbols and context lines, as the JSON text of a
// FindReferencingSymbolsOutput; an answer longer than the spill limit goes into a file under
// the root, as fetch's do, and the text names that file.
tl::expected<std::string, FindReferencingSymbolsError> run_find_referencing_symbols(
    lsp::LspRegistry& registry, const std::string& root, FindReferencingSymbolsArgs args,
    std::stop_token stop);

using FindReferencingSymbols =
    SymbolTool<"find_referencing_symbols", find_referencing_symbols_definition,
               run_find_referencing_symbols>;

// The tool behind the agent's interface. Defined in the tool's source, which alone compiles its
// argument reader and result writer.
std::unique_ptr<quorl::tool::ToolDyn> make_dyn(FindReferencingSymbols tool);

}  // namespace korvane::agents::tools
