#include "modules/agents/tools/write_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "modules/agents/tools/file_io.hpp"
#include "modules/agents/tools/sandbox.hpp"
#include "modules/agents/tools/schema.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"

namespace korvane::agents::tools {

namespace {

tl::unexpected<WriteFileError> fail(std::string message) {
  return tl::unexpected(WriteFileError{std::move(message)});
}

tl::expected<void, WriteFileError> append(const std::filesystem::path& path,
                                          std::string_view bytes) {
  process::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return fail(fmt::format("open failed: {}", process::os_error_text(errno)));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("append failed: {}", process::os_error_text(errno)));
    if (n == 0) return fail("append failed: failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

nlohmann::ordered_json WriteFile::parameters() {
  using json = nlohmann::ordered_json;
  return schema::object(
      {"path", "content"},
      json{{"path", json{{"type", "string"}, {"description", "Path relative to the project root."}}},
           {"content", json{{"type", "string"}, {"description", "Content to write to the file."}}},
           {"append_mode", json{{"type", "boolean"},
                                {"description", "Append instead of overwriting. Defaults to false."},
                                {"default", false}}}});
}

tl::expected<WriteFileOutput, WriteFileError> WriteFile::call(WriteFileArgs args,
                                                              std::stop_token stop) const {
  auto resolved = resolve_sandboxed(context_.root, args.path);
  if (!resolved) return fail(resolved.error());
  if (resolved->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(resolved->parent_path(), ec);
    if (ec) return fail(fmt::format("mkdir failed: {}", process::os_error_text(ec.value())));
  }

  const bool existed = static_cast<bool>(stat_following(*resolved));
  std::string before;
  if (existed) {
    auto info = stat_following(*resolved);
    if (!info) return fail(fmt::format("stat failed: {}", info.error()));
    if (auto allowed = check_read_before_edit(context_, *resolved, *info); !allowed) {
      return fail(allowed.error());
    }
    // An unreadable old content is not an error: the change is then recorded from empty.
    before = read_utf8(*resolved).value_or("");
  }

  if (args.append_mode) {
    if (auto appended = append(*resolved, args.content); !appended) {
      return tl::unexpected(appended.error());
    }
  } else if (auto written = write_bytes(*resolved, args.content); !written) {
    return fail(fmt::format("write failed: {}", written.error()));
  }
  std::string after = args.append_mode ? before + args.content : args.content;

  WriteFileOutput output;
  output.diagnostics =
      finish_edit(context_, NAME, *resolved, args.path, before, after, std::move(stop));
  output.path = std::move(args.path);
  output.bytes_written = args.content.size();
  output.mode = args.append_mode ? "append" : "overwrite";
  output.created = !existed;
  return output;
}

}  // namespace korvane::agents::tools
