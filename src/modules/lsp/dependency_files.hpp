#pragma once
// What a language's server reads beyond the project's sources: the module and package files and
// the installed packages that commands change (`composer require`, `go get`, `pip install`),
// often where git ignores them, so that no walk of the sources finds them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/lsp/language_config.hpp"

namespace korvane::lsp {

// The files under `root` that the row's server reads as dependencies: the row's
// dependency_files that exist, and the files with one of its extensions below its
// dependency_folders and the folders its configured_dependency_folders finds. Regular files
// only; no link is followed below the root. Sorted by their bytes.
std::vector<std::filesystem::path> dependency_files(const LanguageConfig& config,
                                                    const std::filesystem::path& root);

// Sorts by the paths' bytes and drops repeats.
void sort_by_bytes(std::vector<std::filesystem::path>& paths);

// Whether a file below an environment's site-packages changes what the interpreter imports: a
// module or stub, a .pth or .egg-link file (editable installs), a file of a distribution's
// metadata (*.dist-info, *.egg-info).
bool python_dependency(const std::filesystem::path& file);

// What pyright reads of its own configuration at its start, in one comparable text: its
// pyrightconfig.json, or else the [tool.pyright] table of pyproject.toml; empty without either.
// None when the folder cannot be read.
std::optional<std::string> pyright_configuration(const std::filesystem::path& root);

// The environment pyright is told to use in the project's own settings (`venvPath` and `venv` in
// pyrightconfig.json, or in pyproject.toml's [tool.pyright]): its site-packages folders below
// `root`. None without such settings.
std::vector<std::filesystem::path> pyright_environment(const std::filesystem::path& root);

}  // namespace korvane::lsp
