#pragma once

// What the tools over the application database share: the locked call, the `{kind, data}`
// result and the tool itself.

#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "app/app_handle.hpp"
#include "completion/request.hpp"
#include "db/db_state.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "modules/agents/tools/tool_message_error.hpp"

namespace korvane::agents::tools {

// A database tool's answer: {"kind": ..., "data": ...}, in this order.
struct KindData {
  std::string kind;
  quorl::json::Value data;
};

constexpr auto json_fields(const KindData*) {
  namespace json = quorl::json;
  return json::record("KindData", json::field("kind", &KindData::kind),
                      json::field("data", &KindData::data));
}

template <class T>
KindData kind_data(std::string kind, const T& data) {
  return KindData{std::move(kind), quorl::json::to_value(data)};
}

// Runs `execute(connection, args)` while holding the DbState lock, and releases it before the
// result goes on. A message from `execute`, or "DbState unavailable" when the state is not
// registered, becomes the tool's `Error{message}`.
template <class Error, class Args, class Execute,
          class Output = typename std::invoke_result_t<Execute, db::Connection&, Args>::value_type>
tl::expected<Output, Error> call_with_database(const app::AppHandle& app, Args args,
                                               Execute execute) {
  auto* state = app.try_state<db::DbState>();
  if (state == nullptr) return tl::unexpected(Error{"DbState unavailable"});
  tl::expected<Output, std::string> out;
  {
    auto connection = state->lock();
    out = execute(*connection, std::move(args));
  }
  if (!out) return tl::unexpected(Error{std::move(out.error())});
  return std::move(*out);
}

// The argument and output records of a store function `Output(db::Connection&, Args)`.
template <class Execute>
struct StoreFunction;

template <class In, class Out>
struct StoreFunction<tl::expected<Out, std::string> (*)(db::Connection&, In)> {
  using Args = In;
  using Output = Out;
};

// A tool over the application database: `Define` gives its definition (name, description and
// schema), and a call runs the one store function `Execute` under the DbState lock.
template <ToolName Name, class ToolError, auto Define, auto Execute>
class DatabaseTool {
 public:
  static constexpr std::string_view NAME = Name.view();
  using Args = typename StoreFunction<decltype(Execute)>::Args;
  using Output = typename StoreFunction<decltype(Execute)>::Output;
  using Error = ToolError;

  explicit DatabaseTool(app::AppHandle app) : app_(std::move(app)) {}

  quorl::completion::ToolDefinition definition(std::string /*prompt*/) const { return Define(); }
  tl::expected<Output, Error> call(Args args, std::stop_token = {}) const {
    return call_with_database<Error>(app_, std::move(args), Execute);
  }

 private:
  app::AppHandle app_;
};

}  // namespace korvane::agents::tools
