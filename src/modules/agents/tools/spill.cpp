#include "modules/agents/tools/spill.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "modules/agents/tools/file_io.hpp"
#include "modules/agents/tools/uuid.hpp"
#include "process/os_error.hpp"

namespace korvane::agents::tools {

namespace fs = std::filesystem;

namespace {

std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string sanitise(std::string_view tool_name) {
  std::string out(tool_name);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-';
    if (!keep) c = '_';
  }
  return out;
}

}  // namespace

tl::expected<fs::path, std::string> spill_to_file(const fs::path& root, std::string_view tool_name,
                                                  std::string_view text) {
  fs::path dir = root / ".korvaneos" / "output";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return tl::unexpected(fmt::format("failed to create {}: {}", dir.string(),
                                      process::os_error_text(ec.value())));
  }
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count(), 0);
  std::string id = random_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  fs::path file = dir / fmt::format("{}-{}-{}.txt", secs, sanitise(tool_name), id.substr(0, 8));
  if (auto written = write_bytes(file, text); !written) {
    return tl::unexpected(fmt::format("failed to write {}: {}", file.string(), written.error()));
  }
  return file;
}

tl::expected<std::string, std::string> spill_if_long(const fs::path& root,
                                                     std::string_view tool_name,
                                                     std::string text) {
  if (count_chars(text) <= kMaxInlineResultChars) return text;
  auto file = spill_to_file(root, tool_name, text);
  if (!file) return tl::unexpected(file.error());
  return fmt::format("too big to return, written into file {} instead", file->string());
}

}  // namespace korvane::agents::tools
