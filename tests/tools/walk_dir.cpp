// Prints the walk of a folder: every file and symbolic link the walker keeps, one path relative
// to the folder a line, in walk order. Errors go to standard error and make the exit status 1.
//
//   walk-dir DIR

#include <cstdio>
#include <iostream>
#include <string>

#include "walk/walker.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: walk-dir DIR\n";
    return 2;
  }
  korvane::walk::WalkOptions options;
  options.git = korvane::walk::GitEnvironment::from_environment();
  bool failed = false;
  std::string out;
  korvane::walk::walk(
      argv[1], options,
      [&](const korvane::walk::WalkEntry& entry) {
        if (entry.type == korvane::walk::EntryType::kFile ||
            entry.type == korvane::walk::EntryType::kSymlink) {
          out.append(entry.relative).push_back('\n');
        }
        return true;
      },
      [&](const korvane::walk::WalkError& error) {
        std::cerr << error.to_string() << "\n";
        failed = true;
        return true;
      });
  std::fwrite(out.data(), 1, out.size(), stdout);
  return failed ? 1 : 0;
}
