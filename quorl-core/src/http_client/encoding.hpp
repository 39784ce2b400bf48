// Byte encodings that travel in URLs (percent-encoding is text/percent.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorl::http_client {

// URL-safe base64 without padding; nullopt for a "=" or any other byte outside the alphabet,
// a length that cannot end a byte, or non-zero leftover bits.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace quorl::http_client
