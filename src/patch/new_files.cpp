/*
 * Sorts the paths git reports as untracked by whether they belong in the patch. Names present at
 * the start are set aside first; the rest are judged by file type, then by whether a file tool
 * made them, and last by size and content. Git is asked nothing during this sorting. Separate
 * helpers compute blob ids and match candidate files against the blobs of a tree, which recognises
 * copied content whatever its name.
 */
#include "patch/new_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "files/file_io.hpp"
#include "patch/non_regular_files.hpp"
#include "patch/tree_blobs.hpp"
#include "process/fd.hpp"
#include "text/utf8.hpp"

namespace korvane::patch {
namespace {

namespace fs = std::filesystem;

// A tool's path as git names it from `repo`; none for a path outside it.
std::optional<std::string> path_from_repo(const fs::path& repo, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(repo, ec), ec);
  if (ec) return std::nullopt;
  // An absolute `path` replaces `root` here, so both forms work. The weak form also resolves a
  // path whose last parts no longer exist.
  const fs::path full = fs::weakly_canonical(root / path, ec);
  if (ec) return std::nullopt;
  const fs::path relative = full.lexically_relative(root);
  // With root /w/repo, /w/repo/a/../b.txt gives b.txt, while /w/other gives ../other and is
  // refused.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

enum class Kind { kEntering, kUnlessPaired, kLeftOut };

struct Judged {
  Kind kind;
  // Read only for kLeftOut; the other kinds ignore this default.
  LeftOutReason reason = LeftOutReason::kNotSmallText;
};

// The order of the tests matters: type comes before `by_tools`, so a tool's path that is now a
// directory or FIFO is still left out, and `by_tools` comes before size and content, so a tool's
// large or binary file enters.
Judged judge(const WorkTree& tree, const std::string& file, bool by_tools) {
  const auto looked = tree.look(file);
  if (!looked) return {Kind::kLeftOut, LeftOutReason::kGone};
  const struct stat& info = *looked;
  if (S_ISLNK(info.st_mode)) return {Kind::kEntering};
  if (S_ISDIR(info.st_mode)) return {Kind::kLeftOut, LeftOutReason::kOwnRepository};
  if (!S_ISREG(info.st_mode)) return {Kind::kLeftOut, LeftOutReason::kNotAFile};
  if (by_tools) return {Kind::kEntering};
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxNewTextBytes) return {Kind::kUnlessPaired};
  // Read with the limit, so that a file that grew past it since it was measured is judged so.
  auto bytes = tree.read_regular(file, kMaxNewTextBytes);
  if (!bytes) {
    // A second look tells a file that vanished after the first from one that is there but could
    // not be read.
    if (!tree.look(file)) return {Kind::kLeftOut, LeftOutReason::kGone};
    return {Kind::kUnlessPaired};
  }
  // NUL is valid UTF-8, so it needs a test of its own.
  if (bytes->size() > kMaxNewTextBytes || bytes->find('\0') != std::string::npos ||
      !quorl::text::is_valid_utf8(*bytes)) {
    return {Kind::kUnlessPaired};
  }
  return {Kind::kEntering};
}

}  // namespace

NewFileChoice choose_new_files(const fs::path& repo, const WorkTree& tree,
                               const std::vector<std::string>& untracked_now, const RunBase& base,
                               const std::vector<std::string>& tool_paths) {
  std::set<std::string> by_tools;
  for (const auto& path : tool_paths) {
    if (auto relative = path_from_repo(repo, path)) by_tools.insert(std::move(*relative));
  }
  NewFileChoice choice;
  for (const auto& path : untracked_now) {
    // Asked before judging, so a file that was there at the start stays out of the patch even when
    // a file tool edited it.
    if (there_at_start(base, path)) {
      // Not the run's work, but its edits would leave without a word once the run un-ignored it.
      if (changed_since_start(tree, base, path)) {
        choice.left_out.push_back({path, LeftOutReason::kThereAtStart});
      }
      continue;
    }
    const Judged judged = judge(tree, path, by_tools.contains(path));
    switch (judged.kind) {
      case Kind::kEntering:
        choice.entering.push_back(path);
        break;
      case Kind::kUnlessPaired:
        choice.unless_paired.push_back(path);
        break;
      case Kind::kLeftOut:
        choice.left_out.push_back({path, judged.reason});
        break;
    }
  }
  return choice;
}

// The comparison is strict: a modification time equal to the start does not count as changed. A
// missing path or a directory gives false.
bool changed_since_start(const WorkTree& tree, const RunBase& base, const std::string& path) {
  const auto info = tree.look(path);
  return info && !S_ISDIR(info->st_mode) && written_after(info->st_mtim, base.started);
}

std::optional<std::string> read_regular(const fs::path& path, std::uintmax_t limit) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang. O_NOFOLLOW refuses a link
  // only in the last part of the path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const process::Fd owned(fd);
  struct stat info {};
  // Checks the opened descriptor, not the name, so the file tested is the file read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto read = files::read_fd(fd, limit);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string git_blob_id(std::string_view content, std::string_view object_format) {
  const EVP_MD* md = object_format == "sha256" ? EVP_sha256() : EVP_sha1();
  // Git hashes this header before the content: "abc" is hashed as "blob 3", a NUL, then "abc". The
  // NUL must be added as a char, since a "\0" literal would append nothing.
  const std::string header = "blob " + std::to_string(content.size()) + '\0';
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, header.data(), header.size());
  EVP_DigestUpdate(ctx, content.data(), content.size());
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

tl::expected<std::set<std::string>, std::string> copies_of_tracked(
    const Git& git, const fs::path& repo, const WorkTree& work_tree, const std::string& tree,
    const std::vector<std::string>& candidates, std::string_view object_format) {
  std::set<std::string> copies;
  if (candidates.empty()) return copies;
  auto blobs = list_tree_blobs(git, repo, tree);
  if (!blobs) return tl::unexpected(std::move(blobs.error()));
  std::map<std::uintmax_t, std::set<std::string>> ids_by_size;
  // Grouping by size lets a candidate be dismissed from its stat alone, without reading or hashing
  // it.
  for (auto& blob : *blobs) ids_by_size[blob.size].insert(std::move(blob.id));
  for (const auto& path : candidates) {
    const auto info = work_tree.look(path);
    if (!info || !S_ISREG(info->st_mode)) continue;
    const auto sized = ids_by_size.find(static_cast<std::uintmax_t>(info->st_size));
    if (sized == ids_by_size.end()) continue;
    auto bytes = work_tree.read_regular(path, static_cast<std::uintmax_t>(info->st_size));
    // The id covers the length, so a file that shrank since the look matches nothing in this size
    // group. An unreadable candidate is skipped, whereas a failed tree listing fails the whole
    // call.
    if (bytes && sized->second.contains(git_blob_id(*bytes, object_format))) copies.insert(path);
  }
  return copies;
}

}  // namespace korvane::patch
