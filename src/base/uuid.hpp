#pragma once

#include <string>

namespace korvane::base {

// A random (version 4) UUID in lowercase hyphenated form, 36 characters.
std::string random_uuid();

}  // namespace korvane::base
