/*
 * Works out the path of the global excludes file with a small parser for git's configuration text.
 * The candidate files are read from the weakest to the strongest, and each text goes through a
 * scan of sections and keys that leaves the values to read_value. Both work on one shared index,
 * which read_value leaves at the newline or the end of the text. The process environment is
 * consulted only when the GitEnvironment is built.
 */
#include "walk/git_environment.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "text/ascii.hpp"

namespace korvane::walk {
namespace {

namespace fs = std::filesystem;

// None when the file cannot be opened, which the caller treats as a file that sets nothing.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads one value from i to the end of its (possibly continued) line, as git does: quotes are
// removed, escapes resolved, unquoted surrounding blanks dropped and comments cut.
std::string read_value(std::string_view text, size_t& i) {
  std::string value;
  size_t kept = 0;  // length up to the last byte that is not unquoted white space
  bool quoted = false;
  while (i < text.size() && is_space(text[i])) ++i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') break;
    if (!quoted && (c == '#' || c == ';')) {
      while (i < text.size() && text[i] != '\n') ++i;
      break;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    // A backslash that is the last byte of the text has nothing to escape and is kept as it is.
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      if (next == '\n') continue;  // line continuation
      value.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next);
      // An escaped character counts as content even when it is a blank, so the final cut does not
      // drop it.
      kept = value.size();
      continue;
    }
    value.push_back(c);
    // For `a b  # c` the value grows to five bytes before the comment, but kept stops at 3, so the
    // result is `a b`: blanks inside survive and trailing ones go.
    if (quoted || !is_space(c)) kept = value.size();
  }
  value.resize(kept);
  return value;
}

}  // namespace

GitEnvironment GitEnvironment::from_environment() {
  GitEnvironment env;
  if (const char* home = std::getenv("HOME"); home && *home) env.home = fs::path(home);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    env.xdg_config_home = fs::path(xdg);
  }
  const char* no_system = std::getenv("GIT_CONFIG_NOSYSTEM");
  // Unset, empty, "0" and "false" in any case all leave the system file in use.
  if (!no_system || !*no_system || std::string_view(no_system) == "0" ||
      quorl::text::ascii_lowercase(no_system) == "false") {
    env.system_config = fs::path("/etc/gitconfig");
  }
  return env;
}

std::optional<fs::path> excludes_file_setting(std::string_view text,
                                              const std::optional<fs::path>& home) {
  std::optional<fs::path> found;
  bool in_core = false;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (is_space(text[i]) || text[i] == '\n')) ++i;
    if (i >= text.size()) break;
    const char c = text[i];
    if (c == '#' || c == ';') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '[') {
      const size_t close = text.find(']', i);
      if (close == std::string_view::npos) break;
      std::string_view header = text.substr(i + 1, close - i - 1);
      while (!header.empty() && is_space(header.back())) header.remove_suffix(1);
      while (!header.empty() && is_space(header.front())) header.remove_prefix(1);
      // The whole header is compared, so a subsection such as `[core "x"]` does not count as core.
      in_core = quorl::text::ascii_lowercase(header) == "core";
      // Scanning goes on right after the bracket, so a key on the same line as its header is read
      // too.
      i = close + 1;
      continue;
    }
    const size_t key_start = i;
    while (i < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) {
      ++i;
    }
    const std::string key = quorl::text::ascii_lowercase(text.substr(key_start, i - key_start));
    if (key.empty()) {  // not a key: skip the line
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && text[i] == '=') {
      ++i;
      // Values of other keys are read as well, since a continued value spans lines and its later
      // lines must not be taken for keys.
      std::string value = read_value(text, i);
      if (in_core && key == "excludesfile") {
        if (value.starts_with("~/") && home) {
          // Dropping both characters keeps the rest relative; joined with a leading slash it would
          // replace home. With home /home/u, `~/ign` gives /home/u/ign.
          found = *home / value.substr(2);
        } else {
          found = fs::path(value);
        }
      }
    } else {
      while (i < text.size() && text[i] != '\n') ++i;
    }
  }
  return found;
}

std::optional<fs::path> global_excludes_file(const GitEnvironment& env,
                                             const std::optional<fs::path>& git_dir) {
  std::vector<fs::path> configs;
  if (env.system_config) configs.push_back(*env.system_config);
  // The XDG file takes the place of the one under ~/.config; the two are never both read.
  if (env.xdg_config_home) {
    configs.push_back(*env.xdg_config_home / "git" / "config");
  } else if (env.home) {
    configs.push_back(*env.home / ".config" / "git" / "config");
  }
  if (env.home) configs.push_back(*env.home / ".gitconfig");
  if (git_dir) configs.push_back(*git_dir / "config");

  std::optional<fs::path> setting;
  for (const auto& config : configs) {
    const auto text = read_text(config);
    if (!text) continue;
    // A file without the key leaves the earlier setting alone, while one that sets it to nothing
    // replaces it with an empty path.
    if (auto value = excludes_file_setting(*text, env.home)) setting = std::move(value);
  }
  if (setting) {
    // An empty setting means no excludes file at all, so the default locations below are not
    // tried.
    if (setting->empty()) return std::nullopt;
    return setting;
  }
  if (env.xdg_config_home) return *env.xdg_config_home / "git" / "ignore";
  if (env.home) return *env.home / ".config" / "git" / "ignore";
  return std::nullopt;
}

}  // namespace korvane::walk
