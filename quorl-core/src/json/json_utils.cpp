/*
 * Helpers that merge objects, remove members, turn values into text and read JSON held inside a
 * string. Object members lie in a vector-like map with const keys, so growing it or filling a gap
 * means building a new map and moving the values across, which invalidates references into the old
 * one.
 */
#include "json/json_utils.hpp"

#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "json/node.hpp"
#include "json/parse.hpp"

namespace quorl::json {

void reserve_members(Value& object, std::size_t count) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<Value::object_t&>();
  if (members.capacity() >= count) return;
  // With const keys, the vector's own growth would copy whole pairs, nested values included; here
  // only the keys are copied.
  Value::object_t grown;
  grown.reserve(count);
  for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
  members = std::move(grown);
}

void merge_inplace(Value& a, Value b) {
  // If either side is not an object, `a` stays as it was and `b` is dropped.
  if (!a.is_object() || !b.is_object()) return;
  reserve_members(a, a.size() + b.size());
  // A shared key keeps its place in `a` and takes b's value; new keys go to the end. {"x":1,"y":2}
  // with {"y":3,"z":4} gives {"x":1,"y":3,"z":4}.
  for (auto it = b.begin(); it != b.end(); ++it) a[it.key()] = std::move(it.value());
}

Value merge(Value a, Value b) {
  merge_inplace(a, std::move(b));
  return a;
}

std::string value_to_json_string(const Value& value) {
  // A string comes back bare, without quotes or escapes, so the string "1" and the number 1 give
  // the same text.
  if (value.is_string()) return value.get<std::string>();
  return dump(value);
}

std::optional<Value> remove_swap(Value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto& members = value.get_ref<Value::object_t&>();
  std::size_t slot = members.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if ((members.begin() + static_cast<std::ptrdiff_t>(i))->first == key) {
      slot = i;
      break;
    }
  }
  if (slot == members.size()) return std::nullopt;
  auto at = [&](std::size_t i) { return members.begin() + static_cast<std::ptrdiff_t>(i); };
  Value removed = std::move(at(slot)->second);
  std::size_t last = members.size() - 1;
  if (slot == last) {
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(last));
    return removed;
  }
  // The keys are const inside the map, so rebuild it with the last member in the slot.
  Value::object_t rebuilt;
  // Stops before the last member, which fills the gap instead of the rest shifting: removing a
  // from a, b, c, d leaves d, b, c.
  for (std::size_t i = 0; i < last; ++i) {
    if (i == slot) {
      rebuilt.emplace(at(last)->first, std::move(at(last)->second));
    } else {
      rebuilt.emplace(at(i)->first, std::move(at(i)->second));
    }
  }
  members = std::move(rebuilt);
  return removed;
}

namespace {

// Unicode White_Space, as the trimming of the original readers uses.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t len;
    if (b0 < 0x80) {
      c = b0, len = 1;
    } else if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size()) {
      // For example, the bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, a no-break space.
      c = ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F), len = 2;
    } else if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) {
      c = ((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), len = 3;
    } else {
      // Reached by a four-byte lead, a stray continuation byte or a sequence cut off by the end.
      // No white space needs four bytes, so the text is not blank.
      return false;
    }
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

namespace stringified_json {

Value serialize(const Value& value) { return Value(dump(value)); }

Result<Value> deserialize(const Node& node) {
  if (!node.is_string()) return tl::unexpected(node.invalid_type("a string"));
  const auto& text = node.value().get_ref<const std::string&>();
  // An empty or blank string reads as an empty object instead of failing in the parser.
  if (is_blank(text)) return Value::object();
  auto parsed = parse(text);
  if (!parsed) return tl::unexpected(node.custom(parsed.error().to_string()));
  return std::move(*parsed);
}

}  // namespace stringified_json
}  // namespace quorl::json
