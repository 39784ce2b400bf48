#pragma once

// What the patch cannot or must not carry, each named on standard error beside the result:
// "not in the patch ({left_out_text}): {path}".

#include <string>
#include <string_view>

namespace korvane::patch {

enum class LeftOutReason {
  kNotSmallText,      // a new file neither UTF-8 text of at most 1 MiB nor moved or copied content
  kGone,              // a new file removed before it could be read
  kNotAFile,          // a new FIFO, socket or device
  kNotAFileInPlace,   // a FIFO, socket or device where a tracked file was: the patch deletes it
  kOwnRepository,     // a new directory holding a repository of its own
  kRefused,           // a new file git will not hold, such as one named `git~1`
  kLinkNotUtf8,       // a symbolic link whose target is not UTF-8: git has no binary form for it
  kSubmoduleCommits,  // a submodule moved to another commit: the commits are not in the patch
  kSubmoduleChanges,  // a submodule with changes not committed inside it
  kMovedToIgnored,    // a new file git ignores holding a tracked file the patch deletes
  kOwnFolder,         // a tracked file changed below kOwnFilesDir, which the patch never carries
  kMovedToOwnFolder,  // a new file below kOwnFilesDir holding a tracked file the patch deletes
  kThereAtStart,      // untracked or ignored at the start, not ignored now, and written since
};

// The words naming the reason.
std::string_view left_out_text(LeftOutReason reason);

struct LeftOut {
  // New files relative to the run's directory; what the patch names (links, submodules)
  // relative to the work tree's top, as the patch names it.
  std::string path;
  LeftOutReason reason;
  bool operator==(const LeftOut&) const = default;
};

}  // namespace korvane::patch
