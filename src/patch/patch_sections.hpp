#pragma once

// A patch as git writes it with patch_options(), read file by file.

#include <string>
#include <string_view>
#include <vector>

namespace korvane::patch {

struct PatchSection {
  std::string_view text;  // from its "diff --git " line up to the next one
  // Relative to the work tree's top, unquoted; the same unless the file was renamed.
  std::string old_path;
  std::string new_path;
  // Whether either side is a symbolic link: git gives a link's target as text, never as a
  // binary patch.
  bool symlink = false;
  // Whether the section deletes its file ("deleted file mode").
  bool deleted = false;
  // The old side's blob, as the "index" line names it (abbreviated unless the section is binary).
  std::string_view old_id;
  // Whether the new side is a submodule with changes not committed in it ("-dirty").
  bool dirty_submodule = false;
  // Whether a submodule moved from one commit to another.
  bool moved_submodule = false;
};

// The sections of `patch` in order. A section whose names cannot be read keeps empty names.
std::vector<PatchSection> split_patch(std::string_view patch);

}  // namespace korvane::patch
