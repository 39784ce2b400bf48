#pragma once
// Our directory walker with git's ignore rules: depth first, each directory's entries in the
// order the file system lists them, never following a symbolic link below the root.
//
// Left out of the walk: hidden entries (names beginning with "."), and whatever the ignore
// files exclude: ".ignore" files everywhere; inside a git repository also ".gitignore" files,
// the repository's info/exclude file and the user's global excludes file (GitEnvironment).
// The ignore files of the root's parent directories count too (up to the repository's top,
// or all of them for ".ignore" outside a repository). A directory with its own ".git" starts
// a repository of its own, whose rules replace the outer repository's. Precedence, highest
// first: ".ignore" (deepest directory first), ".gitignore" (deepest first), info/exclude, the
// global file. An excluded directory is not entered, so nothing below it can be re-included.
//
// Blocking; call from any thread. Unreadable ignore files are skipped without a word.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "walk/git_environment.hpp"

namespace korvane::walk {

enum class EntryType { kFile, kDirectory, kSymlink, kOther };

// One entry of the walk; the views are valid during the callback only.
struct WalkEntry {
  std::string_view path;      // the root as given, "/" and the relative path
  std::string_view relative;  // relative to the root, "/" separated
  std::string_view name;      // the last component
  EntryType type;             // the entry's own type: a link is kSymlink
  size_t depth;               // 1 for the root's own entries
};

struct WalkError {
  std::string path;
  int os_error = 0;

  // "{path}: {system text} (os error {n})".
  std::string to_string() const;
};

struct WalkOptions {
  GitEnvironment git;
  // Entries for which this answers false are dropped, and a dropped directory is not entered.
  // The root is never judged. Empty: everything passes.
  std::function<bool(const WalkEntry&)> filter;
};

// Visitors answer whether the walk goes on. An error (a directory that cannot be listed) is
// reported where it happens; when on_error answers true the walk continues with the next
// entry.
using EntryVisitor = std::function<bool(const WalkEntry&)>;
using ErrorVisitor = std::function<bool(const WalkError&)>;

void walk(const std::filesystem::path& root, const WalkOptions& options,
          const EntryVisitor& on_entry, const ErrorVisitor& on_error);

}  // namespace korvane::walk
