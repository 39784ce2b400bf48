#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace korvane::benchmark {

// The working tree's changes against the index: the standard output of `git diff --binary` run
// in `repo`, decoded as UTF-8 with invalid sequences replaced by U+FFFD. Untracked files do not
// appear. Errors: "git diff failed: {os error}" when git cannot run, "git diff failed with
// status {status}\n{stderr}" when it fails.
tl::expected<std::string, std::string> git_diff(const std::filesystem::path& repo);

}  // namespace korvane::benchmark
