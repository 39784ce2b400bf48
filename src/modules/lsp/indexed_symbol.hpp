#pragma once
// The declaration symbols that code intelligence reads from a file's document-symbol answer,
// kept per file in a session's symbol cache, and the helpers that make and flatten them.
// Plain values; the functions are pure and may be called from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::lsp {

// A symbol's whole extent; lines and columns are 1-based, columns in the server's units.
struct SymbolRange {
  uint32_t start_line = 0;
  uint32_t start_column = 0;
  uint32_t end_line = 0;
  uint32_t end_column = 0;

  friend bool operator==(const SymbolRange&, const SymbolRange&) = default;
};

// One declaration found in one file.
struct IndexedSymbol {
  std::string name;
  // Names from the outermost symbol down to this one, joined by "/" (a flat answer: the
  // server's container name, "/" and the name).
  std::string name_path;
  std::string path;  // the file's label: project-relative, "/" separated
  // Tree answer: the parent's name_path (none at top level). Flat answer: the server's container
  // name as given (may be empty).
  std::optional<std::string> container;
  std::string_view kind;    // symbol_kind_name of the server's kind
  std::string_view source;  // the language id, such as "python"
  SymbolRange range;
  uint32_t line = 0;    // 1-based line of the name
  uint32_t column = 0;  // 1-based column of the name

  friend bool operator==(const IndexedSymbol&, const IndexedSymbol&) = default;
};

// One node of a file's symbol tree, children in the server's order (none for a flat answer).
struct IndexedSymbolTree {
  IndexedSymbol symbol;
  std::vector<IndexedSymbolTree> children;
};

// The cached symbols of one file.
struct SymbolCacheEntry {
  std::string hash;                    // content_hash of the file's text
  std::vector<IndexedSymbol> symbols;  // the tree in pre-order
  std::vector<IndexedSymbolTree> tree;
};

// The result of indexing a whole project.
struct SymbolIndexSearch {
  std::vector<IndexedSymbol> symbols;  // every file's symbols, in file order
  std::vector<std::string> errors;     // one message per file that failed
  uint64_t indexed_files = 0;          // saturating
  uint64_t cache_hits = 0;             // files whose entry was fresh before the pass; saturating
  // The pass stopped before the last file: its server stopped answering (and was discarded), or
  // the call's time ran out. errors then ends with a message saying how many files were left.
  bool server_stopped = false;
  bool out_of_time = false;
};

// The name of the protocol's symbol kind ("class", "enum_member", ...), "unknown" for numbers
// outside 1 to 26.
std::string_view symbol_kind_name(int64_t kind);

// Appends a copy of each node's symbol, each node before its children, depth first.
void flatten_tree_symbols(const std::vector<IndexedSymbolTree>& tree,
                          std::vector<IndexedSymbol>& out);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string content_hash(std::string_view text);

// The build, dependency and cache directory names the walks skip (case-sensitive).
inline constexpr std::array<std::string_view, 13> kSkippedDirNames = {
    "out",    "env",     "bin",      "dist",        "venv",         "build",           "vendor",
    "target", "storage", "coverage", "__pycache__", "node_modules", "storybook-static"};

// Whether the walks skip a directory or file of this name: names beginning with "." and those
// of kSkippedDirNames.
bool is_skipped_dir_name(std::string_view name);

}  // namespace korvane::lsp
