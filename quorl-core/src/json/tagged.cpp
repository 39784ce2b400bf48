/*
 * Finds the member that names an enumeration's variant, by one scan shared by two entry points.
 * One checks that the tag is a string and hands it back with the whole object; the other searches
 * the buffered node and leaves the tag's kind to its caller.
 */
#include "json/tagged.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace quorl::json {
namespace {

// The one member named `tag` of the object `node`, or the error for none or two.
Result<Node> only_member(const Node& node, std::string_view tag) {
  std::optional<Node> found;
  // The scan goes on after a match, since a repeated tag must be refused: the second one raises
  // the error.
  for (const auto& member : node.members()) {
    if (member.key != tag) continue;
    if (found) return tl::unexpected(node.duplicate_field(member));
    found = member.value;
  }
  if (!found) return tl::unexpected(node.missing_field(tag));
  return *found;
}

}  // namespace

Result<Tag> read_tag(const Node& node, std::string_view tag, std::string_view expectation) {
  if (!node.is_object()) return tl::unexpected(node.invalid_type(expectation));
  auto found = only_member(node, tag);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!found->is_string()) return tl::unexpected(found->invalid_type("variant identifier"));
  return Tag{found->value().get<std::string>(), node, *found};
}

Result<Node> internal_tag(const Node& node, std::string_view tag, std::string_view enum_name) {
  if (!node.is_object()) {
    return tl::unexpected(node.invalid_type(fmt::format("internally tagged enum {}", enum_name)));
  }
  return only_member(node.buffered(), tag);
}

}  // namespace quorl::json
