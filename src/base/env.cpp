/*
 * Reads settings through a replaceable lookup function and interprets on/off words. Env::get
 * filters what the lookup returns, and verbose passes that text to parse_switch, treating unset
 * and unrecognised values alike as off.
 */
#include "base/env.hpp"

#include <cstdlib>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace korvane::base {

Env Env::process() {
  return Env([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer.
    return std::string(value);
  });
}

std::optional<std::string> Env::get(const char* name) const {
  auto value = lookup_(name);
  if (!value || !quorl::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<bool> parse_switch(std::string_view value) {
  const std::string lowered = quorl::text::ascii_lowercase(value);
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (lowered == on) return true;
  }
  for (const char* off : {"0", "false", "no", "off"}) {
    if (lowered == off) return false;
  }
  return std::nullopt;
}

std::atomic<bool>& stderr_mid_line() {
  // One flag for the whole process, created on first use.
  static std::atomic<bool> mid_line{false};
  return mid_line;
}

bool verbose(const Env& env) {
  const auto value = env.get("KORVANE_BENCH_VERBOSE");
  return value && parse_switch(*value).value_or(false);
}

}  // namespace korvane::base
