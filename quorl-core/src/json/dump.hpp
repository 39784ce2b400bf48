#pragma once

#include <string>

#include "json/value.hpp"

namespace quorl::json {

// Compact JSON text (no whitespace, members in stored order, non-ASCII written as UTF-8).
// Never throws: invalid UTF-8 inside strings is written as U+FFFD.
std::string dump(const Value& value);
// Appends dump(value) to `out`.
void dump_into(std::string& out, const Value& value);

}  // namespace quorl::json
