#pragma once

// The tool contract. A tool type T implements the typed contract `Tool`:
//
//   struct ReadFile {
//     static constexpr std::string_view NAME = "read_file";
//     using Args = ReadFileArgs;      // read from the arguments text with json::Reader<Args>
//     using Output = ReadFileOutput;  // written with json::Writer<Output>; a text passes as is
//     using Error = std::string;      // or any type with to_string()
//     completion::ToolDefinition definition(std::string prompt) const;
//     tl::expected<Output, Error> call(Args args, std::stop_token stop) const;
//   };
//
// and the framework names, describes and calls it through `ToolDyn`, made by one generic
// adapter. `call` is const and may run on several threads at once: a tool that keeps changing
// state guards it itself. A call that blocks honours `stop` and returns soon after it is
// requested.

#include <concepts>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>

#include "completion/request.hpp"
#include "json/read.hpp"
#include "tool/serialize_tool_output.hpp"
#include "tool/tool_error.hpp"

namespace quorl::tool {

class ToolDyn {
 public:
  virtual ~ToolDyn() = default;
  // The registered name, as a new text.
  virtual std::string name() const = 0;
  // The definition offered to the model for the given prompt text.
  virtual completion::ToolDefinition definition(std::string prompt) const = 0;
  // Reads the arguments JSON text, runs the tool and returns its result text. Arguments that are
  // not a valid record fail before the tool runs.
  virtual tl::expected<std::string, ToolError> call(std::string arguments,
                                                    std::stop_token stop) const = 0;
};

template <typename E>
concept DisplayableError = std::convertible_to<const E&, std::string_view> ||
    requires(const E& error) {
  { error.to_string() } -> std::convertible_to<std::string>;
};

template <typename T>
concept Tool = requires(const T& tool, std::string prompt, typename T::Args args,
                        const json::Node& arguments, std::stop_token stop) {
  { T::NAME } -> std::convertible_to<std::string_view>;
  {json::Reader<typename T::Args>::read(arguments)};
  { tool.definition(prompt) } -> std::convertible_to<completion::ToolDefinition>;
  {
    tool.call(std::move(args), stop)
    } -> std::same_as<tl::expected<typename T::Output, typename T::Error>>;
}
&&DisplayableError<typename T::Error>&& ToolOutput<typename T::Output>;

template <DisplayableError E>
std::string error_text(const E& error) {
  if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else {
    return error.to_string();
  }
}

// The one adapter through which every typed tool is a ToolDyn.
template <Tool T>
class ToolAdapter final : public ToolDyn {
 public:
  explicit ToolAdapter(T tool) : tool_(std::move(tool)) {}

  std::string name() const override { return std::string(T::NAME); }

  completion::ToolDefinition definition(std::string prompt) const override {
    return tool_.definition(std::move(prompt));
  }

  tl::expected<std::string, ToolError> call(std::string arguments,
                                            std::stop_token stop) const override {
    auto args = json::from_str<typename T::Args>(arguments);
    if (!args) return tl::unexpected(ToolError::json_error(std::move(args.error())));
    auto output = tool_.call(std::move(*args), std::move(stop));
    if (!output) return tl::unexpected(ToolError::tool_call_error(error_text(output.error())));
    return serialize_tool_output(*output);
  }

 private:
  T tool_;
};

template <Tool T>
std::unique_ptr<ToolDyn> make_tool_dyn(T tool) {
  return std::make_unique<ToolAdapter<T>>(std::move(tool));
}

}  // namespace quorl::tool
