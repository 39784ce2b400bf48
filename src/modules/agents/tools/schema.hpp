#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

namespace korvane::agents::tools::schema {

// A tool's parameter schema: {"type":"object","required":[...],"properties":...,
// "additionalProperties":false}, keys in that order. `properties` is taken over unchanged and
// nothing is checked: a required name need not appear among the properties.
nlohmann::ordered_json object(std::initializer_list<std::string_view> required,
                              nlohmann::ordered_json properties);

// One property: {"type": type, "enum": [...], "description": description}, the "enum" key only
// when `values` is not empty.
nlohmann::ordered_json property(nlohmann::ordered_json type, std::string_view description,
                                std::initializer_list<std::string_view> values = {});

}  // namespace korvane::agents::tools::schema
