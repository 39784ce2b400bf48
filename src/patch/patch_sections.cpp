#include "patch/patch_sections.hpp"

#include <optional>

#include "patch/git_path.hpp"

namespace korvane::patch {
namespace {

constexpr std::string_view kDiffLine = "diff --git ";
constexpr std::string_view kSubprojectLine = "Subproject commit ";
// A submodule's hunk lines: the commit before and after.
constexpr std::string_view kOldCommitLine = "-Subproject commit ";
constexpr std::string_view kNewCommitLine = "+Subproject commit ";

// The path after `prefix` ("a/" or "b/") in a header name, quoted or not.
std::optional<std::string> strip_prefix(std::string_view name, std::string_view prefix) {
  auto unquoted = git_unquoted(name);
  if (!unquoted || !unquoted->starts_with(prefix)) return std::nullopt;
  return unquoted->substr(prefix.size());
}

// Both names of "diff --git a/X b/Y" when they can be told apart: quoted names end at their
// quote, and unquoted ones are the same on both sides unless the file was renamed (and then the
// rename lines name it).
void read_diff_line(std::string_view rest, PatchSection& section) {
  if (auto length = quoted_length(rest)) {
    auto old_path = strip_prefix(rest.substr(0, *length), "a/");
    std::string_view after = rest.substr(*length);
    if (!old_path || !after.starts_with(' ')) return;
    auto new_path = strip_prefix(after.substr(1), "b/");
    if (!new_path) return;
    section.old_path = std::move(*old_path);
    section.new_path = std::move(*new_path);
    return;
  }
  if (rest.size() < 5 || (rest.size() - 5) % 2 != 0) return;
  const std::size_t length = (rest.size() - 5) / 2;
  const std::string_view path = rest.substr(2, length);
  const std::string new_side = std::string(" b/").append(path);
  if (rest.substr(0, 2) != "a/" || rest.substr(2 + length) != new_side) {
    // One side quoted and the other not: only a rename does that, and its lines name both.
    return;
  }
  section.old_path = std::string(path);
  section.new_path = std::string(path);
}

// The commit of a "Subproject commit {id}" line, without a "-dirty" mark.
std::string_view subproject_commit(std::string_view line, bool& dirty) {
  line.remove_prefix(kSubprojectLine.size());
  dirty = line.ends_with("-dirty");
  if (dirty) line.remove_suffix(6);
  return line;
}

void read_section(PatchSection& section) {
  std::string_view text = section.text;
  bool header = true;
  std::string_view old_commit;
  while (!text.empty()) {
    // Only a submodule's hunk, whose lines name commits, says more; a file's are not read.
    if (!header && !text.starts_with(kOldCommitLine) && !text.starts_with(kNewCommitLine)) break;
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (header && line.starts_with("deleted file mode ")) section.deleted = true;
    if (header && line.starts_with("index ")) {
      const std::string_view ids = line.substr(6);
      section.old_id = ids.substr(0, ids.find(".."));
    }
    if (line.starts_with(kDiffLine)) {
      read_diff_line(line.substr(kDiffLine.size()), section);
    } else if (header && line.starts_with("rename from ")) {
      if (auto path = git_unquoted(line.substr(12))) section.old_path = std::move(*path);
    } else if (header && line.starts_with("rename to ")) {
      if (auto path = git_unquoted(line.substr(10))) section.new_path = std::move(*path);
    } else if (header && line.ends_with(" 120000")) {
      // "new file mode", "deleted file mode", "old mode", "new mode" or "index a..b 120000".
      section.symlink = true;
    } else if (line.starts_with("@@ ") || line.starts_with("GIT binary patch") ||
               line.starts_with("Binary files ")) {
      header = false;
    } else if (!header && line.starts_with(kOldCommitLine)) {
      bool dirty = false;
      old_commit = subproject_commit(line.substr(1), dirty);
    } else if (!header && line.starts_with(kNewCommitLine)) {
      bool dirty = false;
      const std::string_view new_commit = subproject_commit(line.substr(1), dirty);
      section.dirty_submodule = dirty;
      section.moved_submodule = !old_commit.empty() && new_commit != old_commit;
    }
  }
}

}  // namespace

std::vector<PatchSection> split_patch(std::string_view patch) {
  std::vector<PatchSection> sections;
  std::size_t at = patch.starts_with(kDiffLine) ? 0 : patch.find(std::string("\n") += kDiffLine);
  if (at != 0 && at != std::string_view::npos) ++at;
  while (at != std::string_view::npos && at < patch.size()) {
    std::size_t next = patch.find(std::string("\n") += kDiffLine, at);
    if (next != std::string_view::npos) ++next;
    PatchSection section;
    section.text = patch.substr(at, next == std::string_view::npos ? patch.size() - at : next - at);
    read_section(section);
    sections.push_back(std::move(section));
    at = next;
  }
  return sections;
}

}  // namespace korvane::patch
