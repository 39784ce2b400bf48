#pragma once

// Files whose change is not UTF-8 text go into the patch as git binary patches, which apply byte
// for byte. The repository's own attributes must not turn that back into text (`*.txt diff`, a
// diff driver), and the repository must not be changed to prevent it, so the marking lives in a
// git directory of the patch's own: it shares the repository's objects and settings, and its
// info/attributes rank above every .gitattributes file.

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "benchmark/git_command.hpp"
#include "benchmark/patch_index.hpp"
#include "benchmark/patch_sections.hpp"

namespace korvane::benchmark {

// Both names of every section that is not UTF-8 text, each once, in patch order.
std::vector<std::string> non_utf8_paths(const std::vector<PatchSection>& sections);

// A line of a gitattributes file that gives exactly `path` (relative to the top) no text diff:
// the pattern anchored, its glob characters escaped, the whole quoted.
std::string binary_attribute_line(std::string_view path);

// Makes the git directory in `scratch` and returns the environment that runs git with it on
// the repository's work tree and `index_env`'s index: the repository's info/attributes followed
// by a binary_attribute_line for each of `paths`. Errors: write failures (write_scratch_file).
tl::expected<Git::Env, std::string> binary_marking_git_dir(const RepositoryPaths& repository,
                                                           const std::filesystem::path& scratch,
                                                           const std::vector<std::string>& paths,
                                                           const Git::Env& index_env);

}  // namespace korvane::benchmark
