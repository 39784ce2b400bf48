#include "modules/agents/tools/sandbox.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "process/os_error.hpp"

namespace korvane::agents::tools {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinkDepth = 40;

std::string os_text(const std::error_code& ec) { return process::os_error_text(ec.value()); }

bool is_inside(const fs::path& candidate, const fs::path& root) {
  auto [r, c] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return r == root.end();
}

// `path` without trailing "." components or separators, as a component-wise reading sees it:
// "dir/missing/." and "dir/missing/" both end in "missing".
fs::path without_trailing_dots(fs::path path) {
  while (path != path.root_path() && (path.filename().empty() || path.filename() == ".")) {
    path = path.parent_path();
  }
  return path;
}

// Where the entry `dir`/`name` finally leads when it is a chain of symbolic links whose end
// does not exist; `dir` is canonical. The entry itself when it is not a link.
fs::path link_destination(const fs::path& dir, const fs::path& name, int depth) {
  fs::path entry = dir / name;
  std::error_code ec;
  if (depth >= kMaxLinkDepth || !fs::is_symlink(fs::symlink_status(entry, ec))) return entry;
  fs::path target = fs::read_symlink(entry, ec);
  if (ec) return entry;
  fs::path joined = target.is_absolute() ? target : dir / target;
  fs::path resolved = fs::canonical(joined, ec);
  if (!ec) return resolved;
  fs::path trimmed = without_trailing_dots(joined);
  fs::path parent = fs::canonical(trimmed.parent_path(), ec);
  if (ec || trimmed.filename() == "..") return joined.lexically_normal();
  return link_destination(parent, trimmed.filename(), depth + 1);
}

}  // namespace

tl::expected<fs::path, std::string> resolve_sandboxed(std::string_view root_text,
                                                      std::string_view path_text) {
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(root_text), ec);
  if (ec) {
    return tl::unexpected(fmt::format("Invalid sandbox root {}: {}", root_text, os_text(ec)));
  }
  fs::path joined = root / fs::path(path_text);

  fs::path candidate = fs::canonical(joined, ec);
  if (ec) {
    fs::path trimmed = without_trailing_dots(joined);
    if (trimmed == trimmed.root_path()) {
      return tl::unexpected(fmt::format("Path has no parent: {}", joined.string()));
    }
    if (trimmed.filename() == "..") {
      return tl::unexpected(fmt::format("Path has no file name: {}", joined.string()));
    }
    fs::path parent = fs::canonical(trimmed.parent_path(), ec);
    if (ec) return tl::unexpected(fmt::format("Parent directory does not exist: {}", os_text(ec)));
    candidate = parent / trimmed.filename();
    // A dangling link: judge where a write through it would land.
    fs::path destination = link_destination(parent, trimmed.filename(), 0);
    if (!is_inside(destination, root)) {
      return tl::unexpected(fmt::format("Path escapes sandbox root: {}", destination.string()));
    }
  }
  if (!is_inside(candidate, root)) {
    return tl::unexpected(fmt::format("Path escapes sandbox root: {}", candidate.string()));
  }
  return candidate;
}

}  // namespace korvane::agents::tools
