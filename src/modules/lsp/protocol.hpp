#pragma once
// The language-server protocol's records that several parts of code intelligence read, with
// their JSON readers, and the conversion between the protocol's 0-based and our 1-based
// positions. Fields we do not use are skipped when reading.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"

namespace korvane::lsp {

struct LspPosition {
  uint32_t line = 0;
  uint32_t character = 0;
};
constexpr auto json_fields(const LspPosition*) {
  namespace json = quorl::json;
  return json::record("Position", json::field("line", &LspPosition::line),
                      json::field("character", &LspPosition::character));
}

struct LspRange {
  LspPosition start;
  LspPosition end;
};
constexpr auto json_fields(const LspRange*) {
  namespace json = quorl::json;
  return json::record("Range", json::field("start", &LspRange::start),
                      json::field("end", &LspRange::end));
}

struct LspLocation {
  std::string uri;
  LspRange range;
};
constexpr auto json_fields(const LspLocation*) {
  namespace json = quorl::json;
  return json::record("Location", json::field("uri", &LspLocation::uri),
                      json::field("range", &LspLocation::range));
}

// A protocol position plus one, saturating at the 32-bit maximum.
inline uint32_t one_based(uint32_t zero_based) {
  return zero_based == std::numeric_limits<uint32_t>::max() ? zero_based : zero_based + 1;
}

// A 1-based position minus one, stopping at 0.
inline uint32_t zero_based(uint32_t one_based) { return one_based == 0 ? 0 : one_based - 1; }

}  // namespace korvane::lsp
