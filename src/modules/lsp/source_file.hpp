#pragma once
// Reading a project file on a language server's behalf (indexing, the warm-up, the freshness
// check, reference contexts), the way the file tools read: opened beneath the root's descriptor
// with no link leading out of the root, judged by the opened descriptor, regular files only,
// and the size checked before a byte is read, so that a committed link to /dev/zero or a FIFO
// can neither exhaust memory nor block. Blocking; callable from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace korvane::lsp {

// Files above this size (usually generated) are never read for a server.
inline constexpr uint64_t kMaxSourceFileBytes = 2'097'152;

struct SourceReadError {
  enum class Kind {
    kOpen,      // refused by the sandbox, or the open or its metadata failed; text says why
    kNotFile,   // not a regular file
    kTooLarge,  // more than the limit
    kRead,      // a read error, or text that is not UTF-8; text says which
  };
  Kind kind;
  std::string text;

  // "not a file", "file is larger than 2097152 bytes", or the text.
  std::string describe() const;
};

// The UTF-8 text of path (absolute below root, or relative to it); root must be canonical.
tl::expected<std::string, SourceReadError> read_source_text(
    const std::filesystem::path& root, const std::filesystem::path& path,
    uint64_t max_bytes = kMaxSourceFileBytes);

}  // namespace korvane::lsp
