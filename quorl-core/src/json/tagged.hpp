#pragma once

#include <string_view>

#include "json/node.hpp"
#include "json/record.hpp"

namespace quorl::json {

// The tag member of an internally tagged enumeration ({"type": "x", ...}), wherever it stands
// among the keys. The value must be an object ("invalid type: ..., expected internally tagged
// enum NAME"), holding `tag` exactly once ("missing field `type`", "duplicate field `type`").
// The returned node and the errors are placed as serde places them for buffered content: at the
// end of the whole value. Read the variant's own fields from `node.buffered()`.
Result<Node> internal_tag(const Node& node, std::string_view tag, std::string_view enum_name);

}  // namespace quorl::json
