#pragma once

// The second pass of the patch step: every change the text pass gave that is not UTF-8 text is
// given again as a git binary patch, which applies byte for byte. It runs in the patch's own git
// directory (binary_pass_env) and pairs no renames: a renamed file's section becomes its deletion
// and its addition, so that the two passes need not agree on pairs. It costs about what the text
// pass costs, and when most changed files are not UTF-8 text it runs beside it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "patch/diff_pass.hpp"
#include "patch/git.hpp"
#include "patch/left_out.hpp"
#include "patch/patch_index.hpp"

namespace korvane::patch {

// What the pass needs of the step.
struct BinaryPassContext {
  const Git& git;
  const std::filesystem::path& repo;  // the run's directory
  const RepositoryPaths& repository;
  const PatchIndex& index;
  const std::string& base_tree;
  const std::filesystem::path& scratch;
};

// To be called once the text pass has started, with the files it will find changed (relative
// to the run's directory; deleted ones need not be named). When most of them hold text that is
// not UTF-8 (judged by a read of a sample of them), every change will need a binary patch: the
// pass over all of them starts now. None otherwise, and none when the judgement cannot be made:
// the pass then runs after the text pass, if at all.
std::optional<DiffPass> start_binary_pass_early(const BinaryPassContext& context,
                                                const std::vector<std::string>& changed);

// The text patch with every section that is not UTF-8 given again as a binary patch, from
// `early` when it ran, and without links whose target is not UTF-8 (added to `left_out`).
// `entries` is about how many entries the index copy holds. Errors: those of the git calls;
// "the change of {path} is not UTF-8 text and git would not give it as a binary patch".
tl::expected<std::string, std::string> with_binary_patches(const BinaryPassContext& context,
                                                           std::string patch,
                                                           std::optional<DiffPass> early,
                                                           std::size_t entries,
                                                           std::vector<LeftOut>& left_out);

}  // namespace korvane::patch
