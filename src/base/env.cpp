#include "base/env.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

namespace korvane::base {

Env Env::process() {
  return Env([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::optional<std::string> Env::get(const char* name) const {
  auto value = lookup_(name);
  if (!value || !quorl::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool verbose(const Env& env) {
  auto v = env.get("KORVANE_BENCH_VERBOSE");
  return v && (*v == "1" || *v == "yes" || *v == "true");
}

}  // namespace korvane::base
