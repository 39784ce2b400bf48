#pragma once

#include <string>
#include <string_view>

namespace quorl::http_client {

// Every byte except the unreserved characters (A-Z a-z 0-9 - _ . ~) as %XX with upper-case
// hex: safe inside a query value and as an application/x-www-form-urlencoded value.
std::string percent_encode(std::string_view value);

}  // namespace quorl::http_client
