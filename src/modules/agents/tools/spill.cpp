/*
 * Moves tool results that are too long to hand back inline into text files under the project root.
 * The two rule functions measure the text in code points and either return it unchanged or pass it
 * through the shared helper, which writes the file and returns a sentence with its path. The
 * writer opens the root, makes the folder below that descriptor and then places the file in it, so
 * each step rests on the handle from the step before.
 */
#include "modules/agents/tools/spill.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "files/beneath.hpp"
#include "files/file_io.hpp"
#include "json/dump.hpp"
#include "process/fd.hpp"
#include "process/os_error.hpp"
#include "text/utf8.hpp"

namespace korvane::agents::tools {

namespace fs = std::filesystem;

namespace {

// Leaves only ASCII letters, digits, '-' and '_', so the tool name cannot add a slash or a dot to
// the file name. It works byte by byte: "a/b.c" becomes "a_b_c", and a two-byte UTF-8 letter
// becomes two underscores.
std::string sanitise(std::string_view tool_name) {
  std::string out(tool_name);
  for (char& c : out) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

}  // namespace

tl::expected<fs::path, std::string> spill_to_file(const fs::path& root, std::string_view tool_name,
                                                  std::string_view text) {
  const fs::path relative = fs::path(".korvaneos") / "output";
  fs::path dir = root / relative;
  auto failed_to_create = [&](int err) {
    return tl::unexpected(
        fmt::format("failed to create {}: {}", dir.string(), process::os_error_text(err)));
  };
  // The folder is made below the root's descriptor without following links, so that a
  // ".korvaneos" link cannot lead the spill outside the project.
  process::Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return failed_to_create(errno);
  auto folder = files::make_folders_beneath(root_fd.get(), relative);
  if (!folder) return failed_to_create(folder.error());
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  auto secs = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count(), 0);
  // The random part keeps apart two spills of one tool within the same second.
  std::string id = base::random_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  std::string name = fmt::format("{}-{}-{}.txt", secs, sanitise(tool_name), id.substr(0, 8));
  fs::path file = dir / name;
  // The write goes through the folder's descriptor and the bare name; the full path in `file`
  // serves only the result and the error text.
  if (auto written = files::replace_file(folder->get(), name, text, nullptr); !written) {
    return tl::unexpected(fmt::format("failed to write {}: {}", file.string(), written.error()));
  }
  return file;
}

namespace {

// What the model reads in place of a result written into a file.
tl::expected<std::string, std::string> spilled(const fs::path& root, std::string_view tool_name,
                                               std::string_view file_text) {
  auto file = spill_to_file(root, tool_name, file_text);
  if (!file) return tl::unexpected(file.error());
  return fmt::format("too big to return, written into file {} instead", file->string());
}

}  // namespace

tl::expected<std::string, std::string> spill_if_long(const fs::path& root,
                                                     std::string_view tool_name, std::string text) {
  // A text of exactly 16000 code points stays inline, even when its UTF-8 form takes more bytes
  // than that.
  if (quorl::text::count_code_points(text) <= kMaxInlineResultChars) return text;
  return spilled(root, tool_name, text);
}

tl::expected<std::string, std::string> spill_json_if_long(const fs::path& root,
                                                          std::string_view tool_name,
                                                          const quorl::json::Value& record) {
  // The compact form decides, so a record whose indented form alone passes the limit still comes
  // back inline.
  std::string text = quorl::json::dump(record);
  if (quorl::text::count_code_points(text) <= kMaxInlineResultChars) return text;
  // The compact form is one line, which read_file would hand back whole.
  return spilled(root, tool_name,
                 record.dump(2, ' ', false, quorl::json::Value::error_handler_t::replace));
}

}  // namespace korvane::agents::tools
