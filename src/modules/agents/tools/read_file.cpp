/*
 * Reads a window of lines from one text file and reports where that window lies in the whole. The
 * call opens the file once and works on that descriptor: it checks type and size, reads the bytes,
 * rejects binary or non-UTF-8 content, then cuts out the lines by their byte offsets. Only after
 * all checks pass is the read recorded in the shared FileReadCache, so a refused read leaves no
 * entry there.
 */
#include "modules/agents/tools/read_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "files/file_io.hpp"
#include "files/sandbox.hpp"
#include "modules/agents/tools/file_read_cache.hpp"
#include "modules/agents/tools/schema.hpp"
#include "text/utf8.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

namespace {

// Only this many leading bytes are searched for a NUL.
constexpr std::size_t kBinaryProbeBytes = 8192;

tl::unexpected<ReadFileError> read_failed(std::string message) {
  return tl::unexpected(ReadFileError{std::move(message)});
}

// Byte offsets at which the lines start; a line ends after its line feed, and text after the
// last line feed is one more line.
std::vector<std::size_t> line_starts(std::string_view content) {
  // "a\nb" gives {0, 2}, "a\n" gives {0} as no empty line follows the last feed, and empty content
  // gives no starts at all.
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  while (at < content.size()) {
    starts.push_back(at);
    auto feed = content.find('\n', at);
    if (feed == std::string_view::npos) break;
    at = feed + 1;
  }
  return starts;
}

}  // namespace

// The minimum of 1 is only declared here; call() copes with a 0 in either number by itself.
nlohmann::ordered_json ReadFile::parameters() {
  using json = nlohmann::ordered_json;
  return schema::object(
      {"path"},
      json{
          {"path", json{{"type", "string"}, {"description", "Path relative to the project root."}}},
          {"offset", json{{"type", "integer"},
                          {"minimum", 1},
                          {"description", "1-based starting line number. Defaults to 1."}}},
          {"limit", json{{"type", "integer"},
                         {"minimum", 1},
                         {"description", "Maximum number of lines to return. Defaults to 200."}}}});
}

tl::expected<ReadFileOutput, ReadFileError> ReadFile::call(ReadFileArgs args,
                                                           std::stop_token) const {
  auto file = files::open_sandboxed_file(root_, args.path);
  if (!file) return read_failed(file.error());
  const struct stat& info = file->info;
  if (S_ISDIR(info.st_mode)) return read_failed("path is a directory");
  if (!S_ISREG(info.st_mode)) return read_failed(std::string(files::kNotRegularFile));
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxReadBytes) {
    return read_failed(
        fmt::format("file too large ({} bytes; limit {} bytes)", size, kMaxReadBytes));
  }
  // The file may have grown since fstat: the read stops one byte past the limit.
  auto content = files::read_fd(file->fd.get(), kMaxReadBytes);
  if (!content) return read_failed(fmt::format("read failed: {}", content.error()));
  if (content->size() > kMaxReadBytes) {
    // Reports the size as it is now, or the number of bytes read if that is larger or the stat
    // fails, so the size in the message always exceeds the limit.
    auto now = files::stat_fd(file->fd.get());
    size = std::max<std::uint64_t>(now ? static_cast<std::uint64_t>(now->st_size) : 0,
                                   content->size());
    return read_failed(
        fmt::format("file too large ({} bytes; limit {} bytes)", size, kMaxReadBytes));
  }
  // Needed besides the UTF-8 check, since a NUL byte is itself valid UTF-8.
  if (std::memchr(content->data(), '\0', std::min(content->size(), kBinaryProbeBytes))) {
    return read_failed("binary file not supported");
  }
  if (!quorl::text::is_valid_utf8(*content)) return read_failed("file is not valid UTF-8");

  auto starts = line_starts(*content);
  const std::uint64_t lines = starts.size();
  const std::uint64_t start = args.offset.value_or(0) > 0 ? *args.offset - 1 : 0;
  // An empty file accepts offset 1 and yields an empty window; offset 2 fails with "offset 2 past
  // end of file (0 lines)".
  if ((lines > 0 && start >= lines) || (lines == 0 && start > 0)) {
    return read_failed(fmt::format("offset {} past end of file ({} lines)", start + 1, lines));
  }
  const std::uint64_t length =
      args.limit ? std::max<std::uint64_t>(*args.limit, 1) : kDefaultReadLimit;
  // Stops at the largest value instead of wrapping: offset 201 with a huge limit would otherwise
  // give a small `reach` and a wrong window.
  const std::uint64_t reach = length > std::numeric_limits<std::uint64_t>::max() - start
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : start + length;
  const std::uint64_t end = std::min(reach, lines);
  // For 500 lines, offset 101 and limit 200: start 100, reach 300, end 300, 200 lines remaining.
  // Offset 401 reaches the end with none remaining, yet still counts as partial because the first
  // 400 lines were left out.
  const bool partial = start > 0 || reach < lines;

  ReadFileOutput output;
  if (lines > 0) {
    std::size_t from = starts[start];
    // starts[end] exists only while end < lines, so a window reaching the last line runs to the
    // end of the content.
    std::size_t to = end == lines ? content->size() : starts[end];
    output.content = content->substr(from, to - from);
  }
  // The modification time comes from the stat taken before the bytes were read. The key is the
  // resolved path, while the answer repeats the path as it was asked for.
  app_.state<FileReadCache>().record(session_id_, file->entry.resolved.string(),
                                     files::modified_time(info), partial);
  output.path = std::move(args.path);
  output.total_lines = lines;
  output.start_line = start + 1;
  // `end` is exclusive counting from 0, which equals the inclusive last line counting from 1. An
  // empty file reports start 1 and end 0.
  output.end_line = end;
  output.truncated = partial;
  output.remaining_lines = lines - end;
  return output;
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(ReadFile tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
