#pragma once
// The patterns of one ignore file (.gitignore, .ignore, .git/info/exclude, the global excludes
// file), parsed and matched as git does.
//
// Each line is one pattern: blank lines and lines starting with "#" are skipped; trailing
// spaces are cut unless escaped with "\"; "!" negates; a trailing "/" matches directories only;
// a pattern without any other "/" matches the entry's name at any depth, one with a "/" matches
// the path relative to the file's base directory (a leading "/" only anchors). "\#" and "\!"
// start a pattern with those characters. Within one file the last matching line decides.
// Immutable after parsing; may be shared between threads.

#include <string>
#include <string_view>
#include <vector>

namespace korvane::walk {

enum class IgnoreMatch { kNone, kIgnore, kWhitelist };

class IgnoreFile {
 public:
  // base: the absolute directory the patterns are relative to, without a trailing "/".
  IgnoreFile(std::string base, std::string_view text);

  // The verdict of the last line that matches the entry, given by its absolute path.
  IgnoreMatch match(std::string_view absolute_path, bool is_dir) const;

  const std::string& base() const { return base_; }
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string text;           // without "!", the trailing "/" and (for paths) no leading "/"
    size_t literal_prefix = 0;  // bytes before the first special character
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" in the pattern: match the entry's name
  };

  static bool matches(const Pattern& pattern, std::string_view relative, std::string_view name);

  std::string base_;
  std::string prefix_;  // base_ followed by "/"
  std::vector<Pattern> patterns_;
};

}  // namespace korvane::walk
