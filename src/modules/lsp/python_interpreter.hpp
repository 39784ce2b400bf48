#pragma once
// The interpreter pyright takes its installed packages from when the project configures no
// environment: it runs `python3` (else `python`) found on PATH, in the project's root.

#include <filesystem>
#include <vector>

namespace korvane::lsp {

// That interpreter's site folders (site-packages, and the user's own, which a later `pip install
// --user` may create), asked of it the way pyright asks; none when neither program runs or
// answers within a few seconds. Runs a process: call it once per server start, not per edit.
std::vector<std::filesystem::path> default_interpreter_sites(const std::filesystem::path& root);

// The entries directly in each folder (files and folders, links not followed), and the folders
// themselves: what installing, removing or editably installing a package changes in such a folder
// (its own folder and *.dist-info, a .pth file), without walking the packages' files.
std::vector<std::filesystem::path> site_entries(const std::vector<std::filesystem::path>& sites);

}  // namespace korvane::lsp
