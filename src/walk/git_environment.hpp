#pragma once
// Where the user's global git excludes file is, the way git finds it: core.excludesFile from
// git's configuration files (system, global, then the repository's own, the last one set
// wins), else $XDG_CONFIG_HOME/git/ignore when that variable is set, else
// ~/.config/git/ignore. Include directives of the configuration are not followed.

#include <filesystem>
#include <optional>

namespace korvane::walk {

// What the search reads from the environment; read once by the program's entry, replaced by
// tests.
struct GitEnvironment {
  std::optional<std::filesystem::path> home;             // HOME
  std::optional<std::filesystem::path> xdg_config_home;  // XDG_CONFIG_HOME, when not empty
  std::optional<std::filesystem::path> system_config;    // /etc/gitconfig unless switched off

  static GitEnvironment from_environment();
};

// The global excludes file for a repository whose git directory is git_dir (none outside a
// repository); none when no candidate is named. The file itself may be missing.
std::optional<std::filesystem::path> global_excludes_file(
    const GitEnvironment& env, const std::optional<std::filesystem::path>& git_dir);

// The last value of core.excludesFile in one configuration file's text ("~/" expanded with
// home), or none.
std::optional<std::filesystem::path> excludes_file_setting(
    std::string_view config_text, const std::optional<std::filesystem::path>& home);

}  // namespace korvane::walk
