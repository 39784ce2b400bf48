/*
 * Escapes text byte by byte without decoding it, so a multi-byte UTF-8 character becomes several
 * escapes.
 */
#include "http_client/percent_encode.hpp"

namespace quorl::http_client {

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Read as unsigned so that the shift below yields an index from 0 to 15 for bytes above 0x7F;
  // "/" (0x2F) gives "%2F".
  for (const unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace quorl::http_client
