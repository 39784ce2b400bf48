#pragma once

// Reading internally tagged enumerations: an object whose tag member (usually "type") names the
// variant and whose other members are the variant's fields, the tag standing anywhere among
// them. The object is taken whole before the variant is known.
//
//   auto tag = json::read_tag(node, "type", "internally tagged enum Content");
//   if (!tag) return tl::unexpected(tag.error());
//   if (tag->name == "text") return json::read<TextFields>(tag->object) ...;
//   return tl::unexpected(tag->unknown({"text", "image"}));

#include <string>
#include <string_view>
#include <vector>

#include "json/node.hpp"
#include "json/record.hpp"

namespace quorl::json {

struct Tag {
  std::string name;  // the tag's string
  Node object;       // the whole object: read the variant's fields from it
  Node value;        // the tag's value

  // "unknown variant `x`, expected ..." naming the accepted tags in order.
  Error unknown(const std::vector<std::string_view>& variants) const {
    return value.unknown_variant(variants);
  }
};

// Errors keep the positions of the members they concern. Fails with invalid_type(`expectation`)
// when `node` is not an object, "missing field `tag`", "duplicate field `tag`", or "invalid type:
// ..., expected variant identifier" when the tag is not a string.
Result<Tag> read_tag(const Node& node, std::string_view tag, std::string_view expectation);

// The tag member of an internally tagged enumeration ({"type": "x", ...}), wherever it stands
// among the keys. The value must be an object ("invalid type: ..., expected internally tagged
// enum NAME"), holding `tag` exactly once ("missing field `type`", "duplicate field `type`").
// The returned node and the errors are placed as serde places them for buffered content: at the
// end of the whole value. Read the variant's own fields from `node.buffered()`.
Result<Node> internal_tag(const Node& node, std::string_view tag, std::string_view enum_name);

}  // namespace quorl::json
