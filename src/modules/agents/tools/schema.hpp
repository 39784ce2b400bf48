#pragma once

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::agents::tools::schema {

// A tool's parameter schema: {"type":"object","required":[...],"properties":...,
// "additionalProperties":false}, keys in that order. `properties` is taken over unchanged and
// nothing is checked: a required name need not appear among the properties.
nlohmann::ordered_json object(std::initializer_list<std::string_view> required,
                              nlohmann::ordered_json properties);

}  // namespace korvane::agents::tools::schema
