/*
 * Parses an ignore file once, in the constructor, into a list of patterns that match() later reads
 * without changing. The constructor turns each line's markers into flags and measures how much of
 * the remaining text is free of special characters. match() cuts the path down to the part below
 * the base directory and hands it to matches(), which compares plain bytes where it can and leaves
 * the rest to wildmatch().
 */
#include "walk/ignore_file.hpp"

#include "walk/wildmatch.hpp"

namespace korvane::walk {
namespace {

// Cuts trailing spaces that are not escaped; a line ending in a lone "\" is kept as it is.
void trim_trailing_spaces(std::string& line) {
  // Start of the current run of unescaped spaces, not its end: "a b" followed by two spaces leaves
  // it at 3, and the line is cut to "a b".
  size_t last_space = std::string::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == std::string::npos) last_space = i;
    } else if (line[i] == '\\') {
      // Steps over the escaped byte, so an escaped space never starts a run.
      if (++i == line.size()) return;
      last_space = std::string::npos;
    } else {
      last_space = std::string::npos;
    }
  }
  if (last_space != std::string::npos) line.resize(last_space);
}

size_t simple_length(std::string_view pattern) {
  const size_t special = pattern.find_first_of("*?[\\");
  return special == std::string_view::npos ? pattern.size() : special;
}

}  // namespace

IgnoreFile::IgnoreFile(std::string base, std::string_view text)
    : base_(std::move(base)), prefix_(base_ == "/" ? "/" : base_ + "/") {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // Without a final newline, end + 1 would wrap to 0 and the same line would be parsed forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (raw.empty() || raw.front() == '#') continue;
    if (raw.back() == '\r') raw.remove_suffix(1);
    std::string line(raw.substr(0, raw.find('\0')));
    trim_trailing_spaces(line);

    Pattern pattern;
    std::string_view p = line;
    if (p.starts_with('!')) {
      pattern.negated = true;
      p.remove_prefix(1);
    }
    if (p.ends_with('/')) {
      pattern.dir_only = true;
      p.remove_suffix(1);
    }
    // Tested between the two slash removals: "build/" still counts as a name, while "/build"
    // counts as a path.
    pattern.basename_only = p.find('/') == std::string_view::npos;
    pattern.literal_prefix = simple_length(p);
    if (!pattern.basename_only && p.starts_with('/')) {
      p.remove_prefix(1);
      --pattern.literal_prefix;
    }
    pattern.text = std::string(p);
    patterns_.push_back(std::move(pattern));
  }
}

bool IgnoreFile::matches(const Pattern& pattern, std::string_view relative, std::string_view name) {
  std::string_view text = pattern.text;
  if (pattern.basename_only) {
    if (pattern.literal_prefix == text.size()) return text == name;
    return wildmatch(text, name, WildFlags::kNone);
  }
  // git compares the literal head on its own and matches only the rest as a glob, so that a
  // "**" right after the head counts as a directory wildcard; keep that for equal answers.
  const size_t prefix = pattern.literal_prefix;
  if (prefix > 0) {
    if (prefix > relative.size() || text.substr(0, prefix) != relative.substr(0, prefix)) {
      return false;
    }
    text.remove_prefix(prefix);
    relative.remove_prefix(prefix);
    if (text.empty() && relative.empty()) return true;
  }
  return wildmatch(text, relative, WildFlags::kPathname);
}

IgnoreMatch IgnoreFile::match(std::string_view absolute_path, bool is_dir) const {
  // prefix_ ends in "/", so a base of "/a/b" does not claim "/a/bc".
  if (patterns_.empty() || !absolute_path.starts_with(prefix_)) return IgnoreMatch::kNone;
  const std::string_view relative = absolute_path.substr(prefix_.size());
  const size_t slash = relative.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  // Goes backwards, so the first hit is the last matching line and the search can stop.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (matches(*it, relative, name)) {
      return it->negated ? IgnoreMatch::kWhitelist : IgnoreMatch::kIgnore;
    }
  }
  return IgnoreMatch::kNone;
}

}  // namespace korvane::walk
