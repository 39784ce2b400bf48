/*
 * Escapes a string byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" (C3
 * A9) gives "%C3%A9".
 */
#include "text/percent.hpp"

namespace quorl::text {

std::string percent_encode(std::string_view value, SpaceAs space, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 after the shift.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                            c == '~' || keep.find(ch) != std::string_view::npos;
    if (unreserved) {
      out.push_back(ch);
    } else if (c == ' ' && space == SpaceAs::kPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace quorl::text
