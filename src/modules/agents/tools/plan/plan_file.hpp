#pragma once

// Plan files: one Markdown file per plan under ".korvaneos/plan" in the project, named
// "<slug>-<first id group>.md" and opening with a header block of six "key: value" lines between
// two "---" lines, then the body. Plain functions; each gives a value or an error text and none
// keeps state. Files are read and found only through the path sandbox: a plan directory or file
// reached by a symbolic link is not used.

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "app/app_handle.hpp"

namespace korvane::agents::tools::plan {

// Relative to the project root; every reported plan path opens with it.
inline constexpr std::string_view kPlanDir = ".korvaneos/plan";

// Lowercase ASCII letters and digits of `title`, each run of other characters one "-", no "-" at
// either end, at most `max_bytes` bytes (and again no "-" at the end after the cut); "plan" when
// nothing is left.
std::string slugify(std::string_view title, std::size_t max_bytes);

// The first group of a hyphenated UUID (the text before the first "-").
std::string short_id(std::string_view id);

struct Frontmatter {
  std::string id;
  std::string session_id;
  std::string title;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::string body;

  // The whole file text: the header block, an empty line, then the body unchanged.
  std::string render() const;
  // Reads a whole file text written by `render` or by hand (LF or CR LF line ends). Fails with
  // "missing opening frontmatter delimiter", "missing closing frontmatter delimiter" or
  // "frontmatter missing `id`".
  static tl::expected<Frontmatter, std::string> parse(std::string_view text);

  friend bool operator==(const Frontmatter&, const Frontmatter&) = default;
};

struct FoundPlan {
  std::filesystem::path path;  // the plan directory under `project_root` as given, plus the name
  Frontmatter plan;
};

// Scans the plan directory in listing order for the first "*.md" file whose header carries `id`
// exactly. Unreadable or unparseable files are skipped. Fails with "read {dir}: {os error}" when
// the directory cannot be listed and "plan not found: {id}" when no file matches.
tl::expected<FoundPlan, std::string> find_plan_by_id(const std::filesystem::path& project_root,
                                                     std::string_view id);

// `path` relative to `project_root` with "/" separators when it lies under the root (compared
// component by component), else the whole path; bytes that are not UTF-8 become U+FFFD.
std::string relative_plan_path(const std::filesystem::path& project_root,
                               const std::filesystem::path& path);

// The database's "datetime('now')" through the shell's DbState, or "DbState unavailable" or the
// database's error text.
tl::expected<std::string, std::string> sqlite_now(const app::AppHandle& app);

}  // namespace korvane::agents::tools::plan
