/*
 * Helpers that turn a language server's symbol answer into stored values: numeric kinds become
 * names, trees become flat lists, and file text becomes a hash for telling whether it changed. No
 * function keeps state between calls.
 */
#include "modules/lsp/indexed_symbol.hpp"

#include <openssl/evp.h>

#include <array>

namespace korvane::lsp {

std::string_view symbol_kind_name(int64_t kind) {
  static constexpr std::array<std::string_view, 26> kNames = {
      "file",     "module",        "namespace",   "package",     "class",     "method",
      "property", "field",         "constructor", "enum",        "interface", "function",
      "variable", "constant",      "string",      "number",      "boolean",   "array",
      "object",   "key",           "null",        "enum_member", "struct",    "event",
      "operator", "type_parameter"};
  if (kind < 1 || kind > static_cast<int64_t>(kNames.size())) return "unknown";
  // Kinds count from 1 and the array from 0, so kind 5 reads slot 4, "class".
  return kNames[static_cast<size_t>(kind - 1)];
}

void flatten_tree_symbols(const std::vector<IndexedSymbolTree>& tree,
                          std::vector<IndexedSymbol>& out) {
  // An explicit stack: the tree's depth comes from the server.
  std::vector<std::pair<const std::vector<IndexedSymbolTree>*, size_t>> stack{{&tree, 0}};
  while (!stack.empty()) {
    auto& [nodes, next] = stack.back();
    if (next == nodes->size()) {
      stack.pop_back();
      continue;
    }
    // The increment has to come before emplace_back: growing the stack may move its elements and
    // leave nodes and next dangling. node stays valid because it refers to the tree.
    const IndexedSymbolTree& node = (*nodes)[next++];
    out.push_back(node.symbol);
    if (!node.children.empty()) stack.emplace_back(&node.children, 0);
  }
}

std::string content_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so byte 0x3F is written as "3f".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

bool is_skipped_dir_name(std::string_view name) {
  if (name.empty()) return false;
  // This also covers "." and "..".
  if (name.front() == '.') return true;
  for (const auto skipped : kSkippedDirNames) {
    if (name == skipped) return true;
  }
  return false;
}

}  // namespace korvane::lsp
