// Rewrites a JSON schema in place into the closed form that strict structured output demands:
// every object schema forbids unlisted members ("additionalProperties": false unless set) and
// requires every listed one; a "$ref" stands alone; "oneOf" alternatives become "anyOf" ones.
//
// Walks "$defs", "properties", "items" (an object only), "anyOf" and "allOf"; leaves
// "additionalProperties", "definitions" and everything else as it is. Member order matters on
// the wire: added members go last, replaced values keep their place, and a removed member's
// slot is taken by the object's last member. Never fails; values that are not objects are left
// alone.
#pragma once

#include "json/value.hpp"

namespace quorl::providers::openai {

void sanitize_schema(json::Value& schema);

}  // namespace quorl::providers::openai
