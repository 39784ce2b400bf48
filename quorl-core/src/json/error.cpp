#include "json/error.hpp"

#include <fmt/format.h>

namespace quorl::json {

std::string Error::to_string() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

}  // namespace quorl::json
