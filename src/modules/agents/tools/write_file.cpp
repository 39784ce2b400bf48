/*
 * Carries out a write request: the path is resolved inside the project root, an existing file is
 * examined, the bytes are appended or the file is replaced, and the old and new text go to
 * `finish_edit`, whose diagnostics end up in the output. The checks on an existing file come
 * before the first byte is written, so a refusal there leaves its content as it was. `append`
 * opens the target anew for writing, while `call` holds it only for reading.
 */
#include "modules/agents/tools/write_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "files/file_io.hpp"
#include "files/sandbox.hpp"
#include "modules/agents/tools/schema.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

namespace {

// Returns the bare `tl::unexpected`, so the same helper serves both `append` and `call`, whose
// success types differ.
tl::unexpected<WriteFileError> write_failed(std::string message) {
  return tl::unexpected(WriteFileError{std::move(message)});
}

// Appends in place: a failure may leave part of `bytes` appended, never less than was there.
// Gives the file's new modification time when it can be had.
tl::expected<std::optional<ModifiedTime>, WriteFileError> append(const files::SandboxEntry& entry,
                                                                 std::string_view bytes) {
  // With O_APPEND the kernel places every write at the current end of the file, even when another
  // process has made it longer in the meantime.
  auto fd = files::open_entry(entry, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return write_failed(fmt::format("open failed: {}", process::os_error_text(fd.error())));
  auto info = files::stat_fd(fd->get());
  if (!info) return write_failed(fmt::format("open failed: {}", info.error()));
  // Tested on the descriptor about to be written, since the name may stand for something else by
  // now than when `call` examined it.
  if (!S_ISREG(info->st_mode)) return write_failed(std::string(files::kNotRegularFile));
  // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // remaining 6. Empty content skips the loop, yet the open above has already created a missing
  // file.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd->get(), bytes.data(), bytes.size());
    // An interrupted write took nothing, so the same bytes are offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return write_failed(fmt::format("append failed: {}", process::os_error_text(errno)));
    // Without this exit a write that takes nothing would repeat for ever.
    if (n == 0) return write_failed("append failed: failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The earlier stat predates the writes, so its time is stale. A failure here is no error,
  // because the bytes are already in the file.
  info = files::stat_fd(fd->get());
  if (!info) return std::nullopt;
  return files::modified_time(*info);
}

}  // namespace

nlohmann::ordered_json WriteFile::parameters() {
  using json = nlohmann::ordered_json;
  // `append_mode` is absent from the first list and has a default, in step with `or_default()` in
  // the argument reader.
  return schema::object(
      {"path", "content"},
      json{
          {"path", json{{"type", "string"}, {"description", "Path relative to the project root."}}},
          {"content", json{{"type", "string"}, {"description", "Content to write to the file."}}},
          {"append_mode", json{{"type", "boolean"},
                               {"description", "Append instead of overwriting. Defaults to false."},
                               {"default", false}}}});
}

tl::expected<WriteFileOutput, WriteFileError> WriteFile::call(WriteFileArgs args,
                                                              std::stop_token stop) const {
  auto entry = files::open_sandboxed(context_.root, args.path, files::SandboxFolder::kCreate);
  if (!entry) {
    const auto& error = entry.error();
    // A refusal by the sandbox is passed on in its own words; other failures are reported as a
    // failed folder creation.
    return write_failed(error.refused() ? error.text()
                                        : fmt::format("mkdir failed: {}", error.text()));
  }

  auto existing = files::open_entry(*entry, O_RDONLY);
  // Only ENOENT means a new file. Treating another error the same way would skip the
  // read-before-edit check below.
  if (!existing && existing.error() != ENOENT) {
    return write_failed(fmt::format("stat failed: {}", process::os_error_text(existing.error())));
  }
  const bool existed = static_cast<bool>(existing);
  // Stays empty for a new file, which `replace_file` is then told by a null pointer.
  std::optional<struct stat> info;
  std::string before;
  if (existed) {
    auto judged = files::stat_fd(existing->get());
    if (!judged) return write_failed(fmt::format("stat failed: {}", judged.error()));
    info = *judged;
    // Runs for existing files only, and on the stat of the open descriptor, the same one the old
    // content is read from.
    if (auto allowed = check_read_before_edit(context_, entry->resolved, *info); !allowed) {
      return write_failed(allowed.error());
    }
    if (!S_ISREG(info->st_mode)) return write_failed(std::string(files::kNotRegularFile));
    // An unreadable old content is not an error: the change is then recorded from empty.
    before = files::read_utf8_fd(existing->get()).value_or("");
    existing->reset();
  }

  std::optional<ModifiedTime> written;
  if (args.append_mode) {
    auto appended = append(*entry, args.content);
    if (!appended) return tl::unexpected(appended.error());
    written = *appended;
  } else {
    auto replaced = files::replace_file(entry->folder.get(), entry->name, args.content,
                                        info ? &*info : nullptr);
    if (!replaced) return write_failed(fmt::format("write failed: {}", replaced.error()));
    written = files::modified_time(*replaced);
  }
  // Computed, not read back: "a\n" with "b\n" appended gives "a\nb\n".
  std::string after = args.append_mode ? before + args.content : args.content;

  WriteFileOutput output;
  // Must come before `args.path` is moved into the output below.
  auto diagnostics = finish_edit(context_, NAME, entry->resolved, written, args.path, before, after,
                                 std::move(stop));
  output.diagnostics = std::move(diagnostics.diagnostics);
  output.diagnostics_unavailable = std::move(diagnostics.unavailable);
  output.path = std::move(args.path);
  // Counts the bytes of this request, not the size of the file after an append.
  output.bytes_written = args.content.size();
  output.mode = args.append_mode ? "append" : "overwrite";
  output.created = !existed;
  return output;
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(WriteFile tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
