/*
 * Maps each reason for leaving something out of the patch to a fixed phrase that reads inside the
 * message's parentheses.
 */
#include "patch/left_out.hpp"

namespace korvane::patch {

// The views point at string literals, so a caller may keep them.
std::string_view left_out_text(LeftOutReason reason) {
  // No default label, so a compiler's switch warning can point out a reason added without words.
  switch (reason) {
    case LeftOutReason::kNotSmallText:
      return "a new file that is not UTF-8 text of at most 1 MiB";
    case LeftOutReason::kGone:
      return "a new file that was gone before it could be read";
    case LeftOutReason::kNotAFile:
      return "a new file that is not a regular file";
    case LeftOutReason::kNotAFileInPlace:
      return "a file that is not a regular file, where the patch deletes a tracked one";
    case LeftOutReason::kOwnRepository:
      return "a new directory that holds a repository of its own";
    case LeftOutReason::kRefused:
      return "a new file that git cannot hold";
    case LeftOutReason::kLinkNotUtf8:
      return "a symbolic link whose target is not UTF-8";
    case LeftOutReason::kSubmoduleCommits:
      return "commits inside a submodule";
    case LeftOutReason::kSubmoduleChanges:
      return "uncommitted changes inside a submodule";
    case LeftOutReason::kMovedToIgnored:
      return "a tracked file moved to a path git ignores";
    case LeftOutReason::kOwnFolder:
      // The folder's name is spelled out here, so it has to follow kOwnFilesDir if that changes.
      return "a tracked file in .korvaneos, the program's own folder";
    case LeftOutReason::kMovedToOwnFolder:
      return "a tracked file moved into .korvaneos, the program's own folder";
    case LeftOutReason::kThereAtStart:
      return "a file that was untracked or ignored when the run started";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace korvane::patch
