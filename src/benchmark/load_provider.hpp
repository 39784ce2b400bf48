#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "modules/settings/providers/provider.hpp"

namespace korvane::benchmark {

// The first built-in provider row of `provider_type`, read on a connection of its own that is
// closed again before returning. A missing database file is reported, not created.
// Errors: "open DB failed: {}" (see open_run_db), "the database {} has no providers table; ...",
// "provider type `{}` not found in {}", or a row that cannot be read or whose base_url names no
// http:// or https:// scheme, each naming the row and what to fix.
tl::expected<settings::providers::Provider, std::string> load_provider(
    const std::filesystem::path& db_path, const std::string& provider_type);

}  // namespace korvane::benchmark
