/*
 * Maps a JSON value's type to the phrase an error message uses; signed and unsigned integers share
 * one, and types without a case of their own fall to "unit".
 */
#include "json/flatten.hpp"

#include <nlohmann/json.hpp>

namespace quorl::json {

std::string flatten_kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "an integer";
    case Value::value_t::number_float:
      return "a float";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::array:
      return "a sequence";
    default:
      return "unit";
  }
}

}  // namespace quorl::json
