#pragma once

// Private to the json module: where each parsed value stood in its text.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace quorl::json::detail {

struct SourceMember;

struct SourceNode {
  std::size_t start = 0;  // offset of the value's first byte
  std::size_t end = 0;    // offset just past its last byte
  std::vector<SourceNode> elements;
  std::vector<SourceMember> members;  // document order, repeated keys included
};

struct SourceMember {
  std::string key;
  std::size_t key_end = 0;  // offset just past the key's closing quote
  // Set when a later member with the same key replaced this one's value in the tree.
  std::unique_ptr<Value> superseded;
  SourceNode node;
};

}  // namespace quorl::json::detail
