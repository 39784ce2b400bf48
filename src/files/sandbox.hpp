#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "process/fd.hpp"

namespace korvane::files {

// "Path contains a NUL byte: {path}" (each NUL written as "\0") when the path holds one: the
// system's calls would end it there, reaching something other than what was asked.
std::optional<std::string> nul_refusal(std::string_view path);

// Resolves `path` (relative to `root`, or absolute) to an absolute path inside the canonical
// root, canonical as far as it exists on disk, or gives the refusal text. A missing last
// component is allowed when its directory exists, so files can be created. A symbolic link that
// leads outside the root is refused, also when its target does not exist yet (a write through
// it would create the file outside). A NUL byte in either text is refused. Only reads the file
// system. The result is a name: touch the file only through open_sandboxed.
tl::expected<std::filesystem::path, std::string> resolve_sandboxed(std::string_view root,
                                                                   std::string_view path);

// A path the sandbox allowed, held by the folder it lies in: that folder was opened below the
// root's descriptor without following a link in any component, so whatever is swapped on disk
// afterwards, operations on `name` in `folder` stay inside the root.
struct SandboxEntry {
  std::filesystem::path resolved;  // as resolve_sandboxed gives it
  process::Fd folder;              // an O_PATH descriptor
  std::string name;                // the last component; "." when the path is the root itself
};

// Why open_sandboxed failed: the sandbox's refusal text, or the errno of opening (or making)
// the folder.
struct SandboxOpenError {
  std::string refusal;  // empty for an os error
  int os_error = 0;
  bool refused() const { return !refusal.empty(); }
  std::string text() const;  // the refusal, or the system's error text
};

enum class SandboxFolder { kExisting, kCreate };

// resolve_sandboxed, then the folder of the result opened below the root (with kCreate, missing
// folders are made on the way, equally without following links).
tl::expected<SandboxEntry, SandboxOpenError> open_sandboxed(std::string_view root,
                                                            std::string_view path,
                                                            SandboxFolder folder);

// Opens the entry itself (no link followed; O_NONBLOCK, so a FIFO does not wait for its other
// end). Judge what was opened with fstat before using it. The error is the errno value.
tl::expected<process::Fd, int> open_entry(const SandboxEntry& entry, int flags, mode_t mode = 0);

// An existing entry opened for reading, with its metadata taken from the descriptor.
struct SandboxedFile {
  SandboxEntry entry;
  process::Fd fd;
  struct stat info;
};

// open_sandboxed, open_entry for reading and fstat; the failure is the sandbox's refusal or
// "stat failed: {}" with the system's error text (a missing file among them).
tl::expected<SandboxedFile, std::string> open_sandboxed_file(std::string_view root,
                                                             std::string_view path);

}  // namespace korvane::files
