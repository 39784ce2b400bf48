#pragma once

// What the tools over the application database share: the locked call and the `{kind, data}`
// result.

#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "app/app_handle.hpp"
#include "db/db_state.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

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

}  // namespace korvane::agents::tools
