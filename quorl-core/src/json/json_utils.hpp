#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/value.hpp"

namespace quorl::json {

class Node;

// Shallow merge by top-level key: each member of `b` replaces the value at its key in `a`
// (keeping the key's position) or is appended. When either side is not an object, `a` comes
// back unchanged. Never fails.
Value merge(Value a, Value b);
void merge_inplace(Value& a, Value b);

// Makes room in an object for `count` members without copying the ones it has. (Growing an
// object otherwise copies every member's value: their const keys make a member's move not
// noexcept, so the vector copies them.) Does nothing to a non-object.
void reserve_members(Value& object, std::size_t count);

// A string's own text (no quotes); any other value as compact JSON text.
std::string value_to_json_string(const Value& value);

// True when the text holds nothing but Unicode White_Space characters (or nothing at all).
bool is_blank(std::string_view text);

// Removes `key` from an object by moving the object's last member into its slot, and returns
// the removed value. Nothing happens (nullopt) when `value` is not an object or lacks the key.
std::optional<Value> remove_swap(Value& value, std::string_view key);

// True when `text` is empty or holds only Unicode White_Space characters.
bool is_blank(std::string_view text);

// Field codec for JSON carried as a JSON string (tool-call arguments on the wire).
namespace stringified_json {
// A JSON string holding the value's compact text.
Value serialize(const Value& value);
// Reads a JSON string holding JSON text. Blank text gives an empty object; text that does not
// parse fails with the parser's message. Usable as `field(...).read_with(&deserialize)`.
Result<Value> deserialize(const Node& node);
}  // namespace stringified_json

}  // namespace quorl::json
