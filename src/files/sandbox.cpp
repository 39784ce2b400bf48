#include "files/sandbox.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "files/beneath.hpp"
#include "process/os_error.hpp"

namespace korvane::files {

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

struct Resolved {
  fs::path root;       // canonical
  fs::path candidate;  // absolute, inside root
};

// A path for a message, its NUL bytes written as "\0".
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// The canonical root and the candidate inside it, or the refusal text.
tl::expected<Resolved, std::string> resolve(std::string_view root_text,
                                            std::string_view path_text) {
  // The system's calls end a path at its first NUL: what they would reach is not what was asked.
  if (root_text.find('\0') != std::string_view::npos) {
    return tl::unexpected(fmt::format("Invalid sandbox root {}: {}", shown(root_text),
                                      process::os_error_text(EINVAL)));
  }
  if (auto refused = nul_refusal(path_text)) return tl::unexpected(std::move(*refused));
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
  return Resolved{std::move(root), std::move(candidate)};
}

}  // namespace

std::optional<std::string> nul_refusal(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return fmt::format("Path contains a NUL byte: {}", shown(path));
}

tl::expected<fs::path, std::string> resolve_sandboxed(std::string_view root_text,
                                                      std::string_view path_text) {
  auto resolved = resolve(root_text, path_text);
  if (!resolved) return tl::unexpected(resolved.error());
  return std::move(resolved->candidate);
}

tl::expected<SandboxEntry, SandboxOpenError> open_sandboxed(std::string_view root_text,
                                                            std::string_view path_text,
                                                            SandboxFolder folder) {
  auto resolved = resolve(root_text, path_text);
  if (!resolved) return tl::unexpected(SandboxOpenError{resolved.error(), 0});
  process::Fd root(::open(resolved->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return tl::unexpected(SandboxOpenError{{}, errno});
  fs::path relative = resolved->candidate.lexically_relative(resolved->root);
  SandboxEntry entry;
  entry.resolved = std::move(resolved->candidate);
  if (relative.empty() || relative == ".") {
    entry.folder = std::move(root);
    entry.name = ".";
    return entry;
  }
  auto opened = folder == SandboxFolder::kCreate
                    ? make_folders_beneath(root.get(), relative.parent_path())
                    : open_beneath(root.get(), relative.parent_path(), O_PATH | O_DIRECTORY);
  if (!opened) return tl::unexpected(SandboxOpenError{{}, opened.error()});
  entry.folder = std::move(*opened);
  entry.name = relative.filename().native();
  return entry;
}

tl::expected<process::Fd, int> open_entry(const SandboxEntry& entry, int flags, mode_t mode) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused once judged.
  return open_beneath(entry.folder.get(), entry.name, flags | O_NONBLOCK, mode);
}

tl::expected<SandboxedFile, std::string> open_sandboxed_file(std::string_view root,
                                                             std::string_view path) {
  auto stat_failed = [](int err) {
    return tl::unexpected(fmt::format("stat failed: {}", process::os_error_text(err)));
  };
  auto entry = open_sandboxed(root, path, SandboxFolder::kExisting);
  if (!entry) {
    if (entry.error().refused()) return tl::unexpected(entry.error().refusal);
    return stat_failed(entry.error().os_error);
  }
  auto fd = open_entry(*entry, O_RDONLY);
  if (!fd) return stat_failed(fd.error());
  SandboxedFile file{std::move(*entry), std::move(*fd), {}};
  if (::fstat(file.fd.get(), &file.info) != 0) return stat_failed(errno);
  return file;
}

std::string SandboxOpenError::text() const {
  return refusal.empty() ? process::os_error_text(os_error) : refusal;
}

}  // namespace korvane::files
