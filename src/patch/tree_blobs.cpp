/*
 * Asks git about the files of a tree and about single objects, and parses what it answers. The
 * tree listing is read whole from one ls-tree call, while sizes and bytes come from a cat-file
 * process that is sent all the names at once and answers them in order. A failed git call comes
 * back as an error. Listing entries that do not parse as blobs are skipped, but a cat-file answer
 * that cannot be followed fails the whole call.
 */
#include "patch/tree_blobs.hpp"

#include <charconv>
#include <optional>
#include <string_view>

namespace korvane::patch {
namespace {

// After leading spaces, which ls-tree uses to pad its size column, the whole text must be decimal
// digits. Empty text, a sign, trailing characters or a value beyond 64 bits give none.
std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A `cat-file {mode}` started, with a line asking for each of `names` to write to it.
struct CatFile {
  // Kept after the start so that a failed exchange can still name its command.
  std::vector<std::string> args;
  process::Dialogue dialogue;
  std::string questions;
};

tl::expected<CatFile, std::string> start_cat_file(const Git& git, const std::filesystem::path& repo,
                                                  const char* mode,
                                                  const std::vector<std::string>& names) {
  std::vector<std::string> args = {"cat-file", mode};
  auto dialogue = git.dialogue(repo, args);
  if (!dialogue) return tl::unexpected(std::move(dialogue.error()));
  std::string questions;
  // One name a line: a newline inside a name would ask two questions and put the answers out of
  // step with the names.
  for (const auto& name : names) questions.append(name).push_back('\n');
  return CatFile{std::move(args), std::move(*dialogue), std::move(questions)};
}

const char* const kUnreadable = "git cat-file failed: its answer could not be read";

}  // namespace

tl::expected<std::vector<TreeBlob>, std::string> list_tree_blobs(const Git& git,
                                                                 const std::filesystem::path& repo,
                                                                 const std::string& tree) {
  // With -z the paths come unquoted and end in NUL, -r lists the files inside folders, and
  // --full-tree gives paths from the top even when `repo` is a subfolder.
  auto listed =
      git.output(repo, {"--literal-pathspecs", "ls-tree", "-r", "-z", "-l", "--full-tree", tree});
  if (!listed) return tl::unexpected(std::move(listed.error()));
  std::vector<TreeBlob> blobs;
  // "<mode> blob <id> <padded size>\t<path>"; submodules ("commit") have no blob.
  for (auto& entry : split_nul(*listed)) {
    // The first tab ends the fixed columns; the path after it may hold tabs of its own.
    const auto tab = entry.find('\t');
    const auto type_at = entry.find(' ');
    if (tab == std::string::npos || type_at == std::string::npos ||
        entry.compare(type_at + 1, 5, "blob ") != 0) {
      continue;
    }
    // Six skips the space and "blob ". In "100644 blob ab12      42\tsrc/a.c" type_at is 6, id_at
    // 12 and id_end 16, and the padded text up to the tab reads as 42.
    const auto id_at = type_at + 6;
    const auto id_end = entry.find(' ', id_at);
    if (id_end == std::string::npos || id_end > tab) continue;
    const auto size = number(std::string_view(entry).substr(id_end, tab - id_end));
    if (!size) continue;
    blobs.push_back({entry.substr(tab + 1), entry.substr(id_at, id_end - id_at), *size});
  }
  return blobs;
}

tl::expected<std::vector<std::optional<BlobSize>>, std::string> blob_sizes(
    const Git& git, const std::filesystem::path& repo, const std::vector<std::string>& names) {
  std::vector<std::optional<BlobSize>> sizes;
  if (names.empty()) return sizes;
  auto cat = start_cat_file(git, repo, "--batch-check", names);
  if (!cat) return tl::unexpected(std::move(cat.error()));
  // "<id> <type> <size>", or "<name> missing" (or "ambiguous"), a line each.
  auto answer = cat->dialogue.exchange(cat->questions, '\n', names.size());
  if (!answer) return tl::unexpected(git.failure(cat->args, answer.error()));
  for (const auto& line : split_fields(*answer, '\n')) {
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    // A line such as "ab12 missing" has one space. An empty entry holds its place, so that
    // sizes[i] still belongs to names[i].
    if (first_space == last_space) {
      sizes.emplace_back();
      continue;
    }
    const auto size = number(std::string_view(line).substr(last_space + 1));
    if (first_space == std::string::npos || !size) return tl::unexpected(kUnreadable);
    sizes.push_back(BlobSize{line.substr(0, first_space), *size});
  }
  if (sizes.size() != names.size()) return tl::unexpected(kUnreadable);
  return sizes;
}

tl::expected<std::map<std::string, std::string>, std::string> read_blobs(
    const Git& git, const std::filesystem::path& repo, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> blobs;
  if (ids.empty()) return blobs;
  auto cat = start_cat_file(git, repo, "--batch", ids);
  if (!cat) return tl::unexpected(std::move(cat.error()));
  // Each answer is "<id> blob <size>\n<bytes>\n", or "<id> missing\n": only a parse of the
  // answers so far tells where they end. The parse resumes where it stopped.
  std::size_t answered = 0;
  std::size_t at = 0;
  bool unreadable = false;
  // Gives the end of the last answer once all have come, or none while bytes are lacking. `at` and
  // `answered` move only past whole answers, so a header whose bytes are incomplete is parsed
  // again on the next call.
  auto parse = [&](std::string_view answer, std::size_t) -> std::optional<std::size_t> {
    while (answered < ids.size()) {
      const auto line_end = answer.find('\n', at);
      if (line_end == std::string_view::npos) return std::nullopt;
      const std::string_view header = answer.substr(at, line_end - at);
      const auto last_space = header.rfind(' ');
      std::size_t next = line_end + 1;
      if (!header.ends_with(" missing") && last_space != std::string_view::npos) {
        const auto size = number(header.substr(last_space + 1));
        if (!size) {
          // Without a size the next answer cannot be found, so a position is returned to end the
          // exchange, and the flag turns the result into an error afterwards.
          unreadable = true;
          return answer.size();
        }
        // The size leaves out the newline after the bytes. For "ab12 blob 3\nxyz\n" line_end is 11
        // and next becomes 12 + 3 + 1 = 16; with only 14 bytes received the parse waits.
        next += *size + 1;
        if (answer.size() < next) return std::nullopt;
      }
      at = next;
      ++answered;
    }
    return at;
  };
  auto answer = cat->dialogue.exchange(cat->questions, parse);
  if (!answer) return tl::unexpected(git.failure(cat->args, answer.error()));
  if (unreadable) return tl::unexpected(kUnreadable);
  std::string_view rest = *answer;
  while (!rest.empty()) {
    const auto line_end = rest.find('\n');
    const std::string_view header = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 1);
    const auto first_space = header.find(' ');
    const auto last_space = header.rfind(' ');
    if (header.ends_with(" missing") || first_space == std::string_view::npos) continue;
    const auto size = number(header.substr(last_space + 1));
    if (!size || rest.size() < *size + 1) break;
    // Objects of other types are stepped over by their size and not returned. An id asked twice is
    // answered twice, and emplace keeps the first copy.
    if (header.substr(first_space + 1).starts_with("blob ")) {
      blobs.emplace(std::string(header.substr(0, first_space)), std::string(rest.substr(0, *size)));
    }
    rest.remove_prefix(*size + 1);
  }
  return blobs;
}

}  // namespace korvane::patch
