#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace korvane::agents::tools {

// Resolves `path` (relative to `root`, or absolute) to an absolute path inside the canonical
// root, canonical as far as it exists on disk, or gives the refusal text. A missing last
// component is allowed when its directory exists, so files can be created. A symbolic link that
// leads outside the root is refused, also when its target does not exist yet (a write through
// it would create the file outside). Only reads the file system.
tl::expected<std::filesystem::path, std::string> resolve_sandboxed(std::string_view root,
                                                                   std::string_view path);

}  // namespace korvane::agents::tools
