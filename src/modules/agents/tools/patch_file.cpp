/*
 * Edits a file by literal text replacement. A call first checks its strings, then opens the file
 * inside the project root, confirms that the session may edit it, reads it, and counts the matches
 * before anything is written. The new content is built in memory and written in one step, after
 * which the edit is recorded and diagnostics are collected. Each failure up to the write returns a
 * message and ends the call.
 */
#include "modules/agents/tools/patch_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "files/file_io.hpp"
#include "files/sandbox.hpp"
#include "modules/agents/tools/schema.hpp"
#include "tool/tool.hpp"

namespace korvane::agents::tools {

namespace {

// Wraps a message in the tool's error type, so each early exit of `call` can be a single return.
tl::unexpected<PatchFileError> patch_failed(std::string message) {
  return tl::unexpected(PatchFileError{std::move(message)});
}

// Non-overlapping occurrences, scanning from the start and resuming after each match.
std::uint64_t count_occurrences(std::string_view text, std::string_view needle) {
  // The needle must not be empty: an empty one matches at every position without advancing, and
  // the loop would not end. `call` rules this out first. For "aaa" and "aa" the count is 1, as the
  // search resumes at index 2.
  std::uint64_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Scans exactly as `count_occurrences` does, so the count taken beforehand is also the number of
// replacements made. Inserted text is not searched again: replacing "a" with "aa" in "aba" gives
// "aabaa" and stops. The needle must not be empty here either.
std::string replace_all(std::string_view text, std::string_view needle,
                        std::string_view replacement) {
  std::string out;
  out.reserve(text.size() + replacement.size());  // a single replacement never regrows it
  std::size_t from = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

// `replace_all` is left out of the required list and defaults to false, in step with `or_default`
// in `json_fields`.
nlohmann::ordered_json PatchFile::parameters() {
  using json = nlohmann::ordered_json;
  return schema::object(
      {"path", "old_string", "new_string"},
      json{
          {"path", json{{"type", "string"}, {"description", "Path relative to the project root."}}},
          {"old_string",
           json{{"type", "string"}, {"description", "Exact text to find in the file."}}},
          {"new_string",
           json{{"type", "string"}, {"description", "Text that will replace old_string."}}},
          {"replace_all",
           json{{"type", "boolean"},
                {"description",
                 "Replace every occurrence instead of requiring exactly one. Defaults to false."},
                {"default", false}}}});
}

tl::expected<PatchFileOutput, PatchFileError> PatchFile::call(PatchFileArgs args,
                                                              std::stop_token stop) const {
  // An empty string has no definite place in the file, and the search loops rely on this check.
  if (args.old_string.empty()) return patch_failed("old_string must not be empty");
  if (args.old_string == args.new_string) {
    return patch_failed("old_string and new_string are identical");
  }
  auto file = files::open_sandboxed_file(context_.root, args.path);
  if (!file) return patch_failed(file.error());
  // This one stat, taken when the file was opened, serves the edit check, the file type test and
  // the replacement, so all three judge the same state. It refers into `file`, which must outlive
  // it.
  const struct stat& info = file->info;
  if (auto allowed = check_read_before_edit(context_, file->entry.resolved, info); !allowed) {
    return patch_failed(allowed.error());
  }
  if (!S_ISREG(info.st_mode)) return patch_failed(std::string(files::kNotRegularFile));
  auto content = files::read_utf8_fd(file->fd.get());
  if (!content) return patch_failed(fmt::format("read failed: {}", content.error()));

  const std::uint64_t found = count_occurrences(*content, args.old_string);
  if (found == 0) return patch_failed("old_string not found in file");
  // An ambiguous match is refused with its count, so the model can either add context to
  // `old_string` or ask for all. With three matches and no `replace_all`, nothing is written.
  if (found > 1 && !args.replace_all) {
    return patch_failed(
        fmt::format("old_string appears {} times; pass replace_all: true to replace all", found));
  }
  // When `replace_all` is false, exactly one match is left at this point, so the same function
  // serves both modes.
  std::string updated = replace_all(*content, args.old_string, args.new_string);
  auto written = files::replace_file(file->entry.folder.get(), file->entry.name, updated, &info);
  if (!written) return patch_failed(fmt::format("write failed: {}", written.error()));

  PatchFileOutput output;
  // Runs after the write has succeeded, using the new file's modification time. Missing
  // diagnostics do not fail the call, since the edit is already on disk. `args.path` is still
  // needed here and is moved into the output only afterwards.
  auto diagnostics =
      finish_edit(context_, NAME, file->entry.resolved, files::modified_time(*written), args.path,
                  *content, updated, std::move(stop));
  output.diagnostics = std::move(diagnostics.diagnostics);
  output.diagnostics_unavailable = std::move(diagnostics.unavailable);
  output.path = std::move(args.path);
  output.replacements = found;
  return output;
}

std::unique_ptr<quorl::tool::ToolDyn> make_dyn(PatchFile tool) {
  return quorl::tool::make_tool_dyn(std::move(tool));
}

}  // namespace korvane::agents::tools
