#pragma once

// Changes that are not UTF-8 text go into the patch as git binary patches, which apply byte for
// byte. The repository's own attributes must not turn that back into text (`*.txt diff`, a diff
// driver), and the repository must not be changed to prevent it, so the pass that gives them
// runs in a git directory of the patch's own. It shares the repository's objects, holds the
// repository's settings as git reads them there, and its info/attributes rank above every
// .gitattributes file.

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "patch/git.hpp"
#include "patch/patch_index.hpp"

namespace korvane::patch {

// The settings git reads in `repo`, every scope but the command line's, as the text of one
// config file: includes and their conditions (`includeIf "gitdir:..."`, "onbranch:...") are
// resolved where they were written for, so that a pass run elsewhere reads what the repository's
// own passes read. The repository's layout (format version, extensions, bareness, work tree) is
// left out. One git call.
tl::expected<std::string, std::string> settings_as_read_in(const Git& git,
                                                           const std::filesystem::path& repo);

// Completes the patch's own git directory (PatchIndex::git_dir) and returns the environment that
// runs git there on the repository's work tree and `index_env`'s index: the settings of
// settings_as_read_in and nothing from the system's or the user's files, the repository's
// info/attributes followed by `* -diff`, so that every file the pass names is given as a binary
// patch. Errors: those of the settings call and of write_scratch_file.
tl::expected<Git::Env, std::string> binary_pass_env(const Git& git,
                                                    const std::filesystem::path& repo,
                                                    const RepositoryPaths& repository,
                                                    const std::filesystem::path& git_dir,
                                                    const Git::Env& index_env);

}  // namespace korvane::patch
