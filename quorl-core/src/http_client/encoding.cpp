/*
 * Turns unpadded URL-safe base64 into raw bytes in one pass, giving nullopt as soon as the input
 * proves malformed.
 */
#include "http_client/encoding.hpp"

#include <cstdint>

namespace quorl::http_client {

std::optional<std::string> decode_base64url(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Old bits fall off the top harmlessly, since just the low nbits are still unread: "QQ" gives
    // 1040, whose upper 8 bits are 65, "A".
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((bits >> nbits) & 0xFF));
    }
  }
  if (text.size() % 4 == 1) return std::nullopt;  // 6 bits cannot end a byte
  if ((bits & ((1u << nbits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace quorl::http_client
