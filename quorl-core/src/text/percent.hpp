#pragma once

// Percent-encoding of bytes that travel in URLs, form bodies and file URIs.

#include <string>
#include <string_view>

namespace quorl::text {

enum class SpaceAs { kPercent20, kPlus };

// Every byte except ASCII letters, digits, "-._~" and those in `keep` as "%" and two upper-case
// hex digits; a space as "%20" or "+". With nothing kept, safe inside a query value and as a
// form value.
std::string percent_encode(std::string_view value, SpaceAs space = SpaceAs::kPercent20,
                           std::string_view keep = {});

}  // namespace quorl::text
