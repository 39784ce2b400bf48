// Byte encodings that travel in URLs and form bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorl::http_client {

enum class SpaceAs { kPercent20, kPlus };

// Every byte except ASCII letters, digits and "-._~" as "%" and two upper-case hex digits; a
// space as "%20" or "+". Safe inside a query value and as a form value.
std::string percent_encode(std::string_view value, SpaceAs space = SpaceAs::kPercent20);

// URL-safe base64 without padding; nullopt for a "=" or any other byte outside the alphabet,
// a length that cannot end a byte, or non-zero leftover bits.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace quorl::http_client
