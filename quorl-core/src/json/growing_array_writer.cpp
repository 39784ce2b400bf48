/*
 * Serializes an object while reusing the stored text of array elements that have not changed since
 * the last call. Each element is walked alongside the text cached at its index; a full match moves
 * that text into the new cache, anything else is dumped afresh, and the body is then written
 * around the cached texts. The matching must accept only what json::dump would write, or stale
 * text would reach the output.
 */
#include "json/growing_array_writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/dump.hpp"
#include "json/string_text.hpp"

namespace quorl::json {

namespace {

bool take(std::string_view& written, std::string_view expected) {
  if (!written.starts_with(expected)) return false;
  written.remove_prefix(expected.size());
  return true;
}

// Whether `written` starts with json::dump(value); if so, drops that text from `written`.
// Strings, integers and literals are compared in place, without writing them out.
bool consume_dump(std::string_view& written, const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      if (!take(written, "{")) return false;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (member != value.begin() && !take(written, ",")) return false;
        // Members are compared in iteration order, so the same members in another order do not
        // match and the element is dumped again.
        if (!consume_quoted(written, member.key()) || !take(written, ":") ||
            !consume_dump(written, *member)) {
          return false;
        }
      }
      return take(written, "}");
    }
    case Value::value_t::array: {
      if (!take(written, "[")) return false;
      for (std::size_t k = 0; k < value.size(); ++k) {
        if (k > 0 && !take(written, ",")) return false;
        if (!consume_dump(written, value[k])) return false;
      }
      return take(written, "]");
    }
    case Value::value_t::string:
      return consume_quoted(written, value.get_ref<const std::string&>());
    case Value::value_t::boolean:
      return take(written, value.get<bool>() ? "true" : "false");
    case Value::value_t::null:
      return take(written, "null");
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: {
      // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
      // characters each, so to_chars has room enough.
      std::array<char, 24> digits{};
      auto end = value.is_number_unsigned()
                     ? std::to_chars(digits.begin(), digits.end(), value.get<std::uint64_t>()).ptr
                     : std::to_chars(digits.begin(), digits.end(), value.get<std::int64_t>()).ptr;
      return take(written, std::string_view(digits.data(), end - digits.begin()));
    }
    case Value::value_t::number_float:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  // Written as the serializer formats it (shortest round-trip floats and the like).
  return take(written, json::dump(value));
}

// The element's text as json::dump writes it, reusing `previous` when it is that text.
std::string element_text(const Value& element, std::string&& previous) {
  std::string_view rest = previous;
  // Nothing may be left over: for the number 1 and a previous text "12" the prefix matches, but
  // "2" remains, so the element is dumped.
  if (consume_dump(rest, element) && rest.empty()) return std::move(previous);
  return json::dump(element);
}

}  // namespace

void dump_object_into(std::string& out, const Value& object, std::string_view key,
                      const std::function<void(std::string&)>& write_value) {
  out += '{';
  for (auto member = object.begin(); member != object.end(); ++member) {
    if (member != object.begin()) out += ',';
    out += json::dump(Value(member.key()));
    out += ':';
    // An object without `key` never calls write_value; GrowingArrayWriter::dump checks for the
    // member first.
    if (member.key() == key) {
      write_value(out);
    } else {
      out += json::dump(*member);
    }
  }
  out += '}';
}

std::string GrowingArrayWriter::dump(const Value& body) {
  if (!body.is_object()) return json::dump(body);
  auto found = body.find(key_);
  // Such a body leaves the cache untouched, so a later body with the array can still reuse it.
  if (found == body.end() || !found->is_array()) return json::dump(body);

  // Held until the return, because the callback below reads texts_ while the output is written.
  std::lock_guard lock(mutex_);
  const Value& array = *found;
  std::vector<std::string> texts;
  texts.reserve(array.size());
  // Starts with the two brackets; each element then adds its text and a comma. Texts of 3 and 4
  // bytes give 2 + 4 + 5 = 11, one more than needed.
  std::size_t array_bytes = 2;
  for (std::size_t k = 0; k < array.size(); ++k) {
    if (k < texts_.size()) {
      // This may empty the old slot, so texts_ is replaced as a whole after the loop, which also
      // drops texts past the end of a shorter array.
      texts.push_back(element_text(array[k], std::move(texts_[k])));
    } else {
      texts.push_back(json::dump(array[k]));
    }
    array_bytes += texts.back().size() + 1;
  }
  texts_ = std::move(texts);

  std::string out;
  out.reserve(array_bytes + 256);
  dump_object_into(out, body, key_, [this](std::string& to) {
    to += '[';
    for (std::size_t k = 0; k < texts_.size(); ++k) {
      if (k > 0) to += ',';
      to += texts_[k];
    }
    to += ']';
  });
  return out;
}

}  // namespace quorl::json
