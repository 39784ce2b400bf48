#include "json/tagged.hpp"

#include <fmt/format.h>

#include <optional>

namespace quorl::json {

Result<Node> internal_tag(const Node& node, std::string_view tag, std::string_view enum_name) {
  if (!node.is_object()) {
    return tl::unexpected(node.invalid_type(fmt::format("internally tagged enum {}", enum_name)));
  }
  const Node content = node.buffered();
  std::optional<Node> found;
  for (const auto& member : content.members()) {
    if (member.key != tag) continue;
    if (found) return tl::unexpected(content.duplicate_field(member));
    found = member.value;
  }
  if (!found) return tl::unexpected(content.missing_field(tag));
  return *found;
}

}  // namespace quorl::json
