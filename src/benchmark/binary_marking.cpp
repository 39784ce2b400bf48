/*
 * Prepares a separate git directory in which chosen paths are marked as having no text diff.
 * non_utf8_paths picks the paths from the patch sections, binary_attribute_line turns each into an
 * attribute rule, and binary_marking_git_dir writes the directory and returns the environment that
 * points git at it. The repository's own files are only read or referred to.
 */
#include "benchmark/binary_marking.hpp"

#include <fcntl.h>

#include <set>

#include "benchmark/git_path.hpp"
#include "files/file_io.hpp"
#include "process/fd.hpp"
#include "text/utf8.hpp"

namespace korvane::benchmark {
namespace {

namespace fs = std::filesystem;

// A value in a git config file: quoted, with the two characters that end or escape a quote
// escaped, and a line feed as \n.
std::string config_value(std::string_view text) {
  // For example, a"b becomes "a\"b" with the outer quotes included.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

// The repository's own info/attributes; a missing one is empty.
std::string own_attributes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const process::Fd owned(fd);
  auto bytes = files::read_fd(fd);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

std::vector<std::string> non_utf8_paths(const std::vector<PatchSection>& sections) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const auto& section : sections) {
    if (quorl::text::is_valid_utf8(section.text)) continue;
    for (const auto* path : {&section.old_path, &section.new_path}) {
      // A section may lack one of its names, and an unrenamed file has the same name twice; the
      // set drops repeats while the vector keeps the order.
      if (!path->empty() && seen.insert(*path).second) paths.push_back(*path);
    }
  }
  return paths;
}

std::string binary_attribute_line(std::string_view path) {
  // The leading slash ties the pattern to the top directory, so a.txt does not also match
  // sub/a.txt. A name such as a[1].txt becomes /a\[1].txt.
  std::string glob = "/";
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') glob.push_back('\\');
    glob.push_back(c);
  }
  // Only the diff: the repository's text and end-of-line settings still shape the content.
  return c_quoted(glob) + " -diff\n";
}

tl::expected<Git::Env, std::string> binary_marking_git_dir(const RepositoryPaths& repository,
                                                           const fs::path& scratch,
                                                           const std::vector<std::string>& paths,
                                                           const Git::Env& index_env) {
  const fs::path dir = scratch / "git";
  std::error_code ec;
  // Git accepts a directory as a repository only when it finds HEAD, refs and objects there.
  for (const char* sub : {"refs", "objects/info", "info"}) {
    fs::create_directories(dir / sub, ec);
    if (ec) return tl::unexpected("git diff failed: cannot write " + (dir / sub).string());
  }
  std::string config;
  // SHA-1 is git's default and needs no entry; another object format is declared as an extension,
  // which requires repository format version 1.
  if (repository.object_format != "sha1") {
    config += "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = " +
              repository.object_format + "\n";
  }
  // The repository's own settings (filters, end-of-line handling, file modes) still hold.
  config += "[include]\n\tpath = " + config_value(repository.config.string()) + "\n";
  std::string attributes = own_attributes(repository.info_attributes);
  // Without this line feed the first added rule would join the repository's last one. The added
  // rules come last because later matching lines override earlier ones in an attributes file.
  if (!attributes.empty() && attributes.back() != '\n') attributes.push_back('\n');
  for (const auto& path : paths) attributes += binary_attribute_line(path);
  const std::vector<std::pair<fs::path, std::string>> files = {
      {dir / "HEAD", "ref: refs/heads/patch\n"},
      {dir / "config", config},
      {dir / "objects" / "info" / "alternates", git_quoted(repository.objects.string()) + "\n"},
      {dir / "info" / "attributes", attributes},
  };
  for (const auto& [path, bytes] : files) {
    if (auto written = write_scratch_file(path, bytes); !written) {
      return tl::unexpected(std::move(written.error()));
    }
  }
  // The caller's index settings are kept, and the two added variables select the new directory and
  // the real work tree.
  Git::Env env = index_env;
  env.emplace_back("GIT_DIR", dir.string());
  env.emplace_back("GIT_WORK_TREE", repository.top.string());
  return env;
}

}  // namespace korvane::benchmark
