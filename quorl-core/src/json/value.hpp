#pragma once

#include <nlohmann/json_fwd.hpp>

namespace quorl::json {

// Every wire body, payload and record is an ordered JSON value: objects keep insertion order.
using Value = nlohmann::ordered_json;

}  // namespace quorl::json
