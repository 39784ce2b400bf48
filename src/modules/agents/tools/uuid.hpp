#pragma once

#include <string>

namespace korvane::agents::tools {

// A random (version 4) UUID in lowercase hyphenated form, 36 characters.
std::string random_uuid();

}  // namespace korvane::agents::tools
