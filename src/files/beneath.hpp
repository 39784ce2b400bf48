#pragma once
// Opening files and folders below a folder's descriptor without following a symbolic link in any
// component, so that a folder swapped for a link between a check by name and the open cannot
// lead the open outside. Where the kernel has openat2 it resolves the whole path with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; elsewhere each component is opened in turn with
// O_NOFOLLOW. Thread-safe; blocking.

#include <sys/types.h>

#include <filesystem>
#include <tl/expected.hpp>

#include "process/fd.hpp"

namespace korvane::files {

enum class BeneathResolve {
  kAuto,  // openat2, or the walk where the kernel lacks it
  kWalk,  // always the component-by-component walk
};

// Opens `relative` below the folder `dir` with `flags` (O_NOFOLLOW and O_CLOEXEC are added;
// `mode` counts with O_CREAT only). A link in any component fails with ELOOP (an O_PATH open of
// a trailing link gives the link itself, as O_NOFOLLOW does); ".." and absolute paths fail with
// EXDEV. An empty path or "." is `dir` itself. The error is the errno value.
tl::expected<process::Fd, int> open_beneath(int dir, const std::filesystem::path& relative,
                                            int flags, mode_t mode = 0,
                                            BeneathResolve how = BeneathResolve::kAuto);

// An O_PATH descriptor of the folder `relative` below `dir`, each missing component created
// (mode 0777 before the umask) the same way, without following links.
tl::expected<process::Fd, int> make_folders_beneath(int dir, const std::filesystem::path& relative,
                                                    BeneathResolve how = BeneathResolve::kAuto);

}  // namespace korvane::files
