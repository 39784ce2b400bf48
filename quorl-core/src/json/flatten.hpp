#pragma once

#include <string>

#include "json/value.hpp"

namespace quorl::json {

// How a writer that flattens a value's members into the enclosing object names a value that has
// none: "a boolean", "an integer", "a float", "a string", "a sequence", or "unit" (null; objects
// never reach it). Used in "can only flatten structs and maps (got {})".
std::string flatten_kind_name(const Value& value);

}  // namespace quorl::json
