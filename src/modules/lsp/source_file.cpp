/*
 * Reads one project file into a string in steps that each narrow what is accepted: sandboxed open,
 * type, size, content. The first step that fails decides the error kind, and describe() turns that
 * into a message. Type and size come from the opened descriptor, so the checks and the read
 * concern the same file even if its path is replaced meanwhile.
 */
#include "modules/lsp/source_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "files/file_io.hpp"
#include "files/sandbox.hpp"
#include "process/os_error.hpp"
#include "text/utf8.hpp"

namespace korvane::lsp {

std::string SourceReadError::describe() const {
  switch (kind) {
    case Kind::kNotFile:
      return "not a file";
    case Kind::kTooLarge:
      return fmt::format("file is larger than {} bytes", kMaxSourceFileBytes);
    case Kind::kOpen:
    case Kind::kRead:
      break;
  }
  return text;
}

tl::expected<std::string, SourceReadError> read_source_text(const std::filesystem::path& root,
                                                            const std::filesystem::path& path,
                                                            uint64_t max_bytes) {
  using Kind = SourceReadError::Kind;
  auto entry = files::open_sandboxed(root.native(), path.native(), files::SandboxFolder::kExisting);
  if (!entry) return tl::unexpected(SourceReadError{Kind::kOpen, entry.error().text()});
  // Not blocking: a FIFO is opened without waiting for a writer, and then refused.
  auto fd = files::open_entry(*entry, O_RDONLY);
  if (!fd) return tl::unexpected(SourceReadError{Kind::kOpen, process::os_error_text(fd.error())});
  auto info = files::stat_fd(fd->get());
  if (!info) return tl::unexpected(SourceReadError{Kind::kOpen, std::move(info.error())});
  if (!S_ISREG(info->st_mode)) return tl::unexpected(SourceReadError{Kind::kNotFile, {}});
  // A file of exactly max_bytes passes; one byte more is refused.
  if (static_cast<uint64_t>(info->st_size) > max_bytes) {
    return tl::unexpected(SourceReadError{Kind::kTooLarge, {}});
  }
  // The limit holds also for a file that grows while it is read.
  auto bytes = files::read_fd(fd->get(), max_bytes);
  if (!bytes) return tl::unexpected(SourceReadError{Kind::kRead, std::move(bytes.error())});
  // Too much data is an error, not a shortened text, which would give a server wrong symbols.
  if (bytes->size() > max_bytes) return tl::unexpected(SourceReadError{Kind::kTooLarge, {}});
  // The text is sent on inside JSON, which can't carry malformed UTF-8.
  if (!quorl::text::is_valid_utf8(*bytes)) {
    return tl::unexpected(SourceReadError{Kind::kRead, "stream did not contain valid UTF-8"});
  }
  return std::move(*bytes);
}

}  // namespace korvane::lsp
