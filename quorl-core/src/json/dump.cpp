#include "json/dump.hpp"

#include <nlohmann/json.hpp>

namespace quorl::json {

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace quorl::json
