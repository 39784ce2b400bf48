#include "patch/binary_marking.hpp"

#include <fcntl.h>

#include "files/file_io.hpp"
#include "process/fd.hpp"

namespace korvane::patch {
namespace {

namespace fs = std::filesystem;

// `text` between quotes as a config file reads it back: a subsection name, or a value.
std::string config_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

// Keys that describe the repository's layout or pull in other files: the directory of the pass
// has its own layout, and the includes are already resolved.
bool layout_or_include(std::string_view key) {
  return key.starts_with("include.") || key.starts_with("includeif.") ||
         key.starts_with("extensions.") || key == "core.repositoryformatversion" ||
         key == "core.bare" || key == "core.worktree";
}

// One "section.subsection.name" key (the subsection may hold dots) and its value as config file
// lines; a key without a value is a bare name, which reads as true.
std::string config_lines(std::string_view key, const std::string_view* value) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return {};
  std::string out = "[" + std::string(key.substr(0, first));
  if (last != first) out += " " + config_quoted(key.substr(first + 1, last - first - 1));
  out += "]\n\t" + std::string(key.substr(last + 1));
  if (value != nullptr) out += " = " + config_quoted(*value);
  return out + "\n";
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

tl::expected<std::string, std::string> settings_as_read_in(const Git& git, const fs::path& repo) {
  auto listed = git.output(repo, {"config", "--list", "--includes", "--show-scope", "-z"});
  if (!listed) return tl::unexpected(std::move(listed.error()));
  // "{scope}\0{key}\n{value}\0", or "{scope}\0{key}\0" for a key without a value.
  const auto fields = split_nul(*listed);
  std::string config;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    // The command line's settings reach the pass the same way they reach every call.
    if (fields[i] == "command") continue;
    const std::string_view entry = fields[i + 1];
    const auto newline = entry.find('\n');
    const std::string_view key = entry.substr(0, newline);
    if (layout_or_include(key)) continue;
    if (newline == std::string_view::npos) {
      config += config_lines(key, nullptr);
    } else {
      const std::string_view value = entry.substr(newline + 1);
      config += config_lines(key, &value);
    }
  }
  return config;
}

tl::expected<Git::Env, std::string> binary_pass_env(const Git& git, const fs::path& repo,
                                                    const RepositoryPaths& repository,
                                                    const fs::path& git_dir,
                                                    const Git::Env& index_env) {
  auto settings = settings_as_read_in(git, repo);
  if (!settings) return tl::unexpected(std::move(settings.error()));
  std::string config = "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = " +
                       repository.object_format + "\n" + *settings;
  std::string attributes = own_attributes(repository.info_attributes);
  if (!attributes.empty() && attributes.back() != '\n') attributes.push_back('\n');
  // Last, so it outranks every other line; only the diff: the repository's text and end-of-line
  // settings still shape the content.
  attributes += "* -diff\n";
  std::error_code ec;
  for (const char* sub : {"refs", "info"}) {
    fs::create_directories(git_dir / sub, ec);
    if (ec) {
      return tl::unexpected("cannot make the patch's scratch folder " + (git_dir / sub).string() +
                            ": " + ec.message());
    }
  }
  const std::vector<std::pair<fs::path, std::string>> files = {
      {git_dir / "HEAD", "ref: refs/heads/patch\n"},
      {git_dir / "config", config},
      {git_dir / "info" / "attributes", attributes},
  };
  for (const auto& [path, bytes] : files) {
    if (auto written = write_scratch_file(path, bytes); !written) {
      return tl::unexpected(std::move(written.error()));
    }
  }
  Git::Env env = index_env;
  env.emplace_back("GIT_DIR", git_dir.string());
  env.emplace_back("GIT_WORK_TREE", repository.top.string());
  // Every setting is in the directory's config already, read where the repository reads it.
  env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  return env;
}

}  // namespace korvane::patch
