#pragma once

// What the code-intelligence tools share: the project root of the run, the language-server
// registry they share with each other and with the edit tools' diagnostics, and a call that
// checks the arguments and asks the registry.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "completion/request.hpp"
#include "modules/agents/tools/tool_message_error.hpp"

namespace korvane::lsp {
class LspRegistry;
}

namespace korvane::agents::tools {

// The argument, output and error records of a tool function
// `expected<Output, Error>(LspRegistry&, root, Args, stop)`.
template <class Run>
struct SymbolToolFunction;

template <class In, class Out, class Err>
struct SymbolToolFunction<tl::expected<Out, Err> (*)(lsp::LspRegistry&, const std::string&, In,
                                                     std::stop_token)> {
  using Args = In;
  using Output = Out;
  using Error = Err;
};

// A code-intelligence tool: `Define` gives its definition (name, description and schema), and a
// call runs `Run` against the registry for the project root.
template <ToolName Name, auto Define, auto Run>
class SymbolTool {
 public:
  static constexpr std::string_view NAME = Name.view();
  using Args = typename SymbolToolFunction<decltype(Run)>::Args;
  using Output = typename SymbolToolFunction<decltype(Run)>::Output;
  using Error = typename SymbolToolFunction<decltype(Run)>::Error;

  SymbolTool(std::string root, std::shared_ptr<lsp::LspRegistry> registry)
      : root_(std::move(root)), registry_(std::move(registry)) {}

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const { return Define(); }
  tl::expected<Output, Error> call(Args args, std::stop_token stop = {}) const {
    return Run(*registry_, root_, std::move(args), std::move(stop));
  }

 private:
  std::string root_;
  std::shared_ptr<lsp::LspRegistry> registry_;
};

}  // namespace korvane::agents::tools
