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

namespace {

bool switched_on(const Env& env, const char* name) {
  auto v = env.get(name);
  return v && (*v == "1" || *v == "yes" || *v == "true");
}

}  // namespace

std::atomic<bool>& stderr_mid_line() {
  static std::atomic<bool> mid_line{false};
  return mid_line;
}

bool verbose(const Env& env) { return switched_on(env, "KORVANE_BENCH_VERBOSE"); }

bool plain_start(const Env& env) { return switched_on(env, "KORVANE_PLAIN_START"); }

}  // namespace korvane::base
