#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace quorl::json {

namespace detail {
struct SourceNode;
struct SourceMember;
}  // namespace detail

struct NodeMember;

// A JSON value being read, together with where it stood in the text it was parsed from (when
// it came from text). Readers inspect it and make their errors from it, so that every error
// carries the line and column serde_json would report. A Node borrows: the value and the text
// must outlive it. Cheap to copy.
class Node {
 public:
  // A node over an in-memory value: errors carry no position.
  explicit Node(const Value& value);

  const Value& value() const { return *value_; }
  bool is_null() const;
  bool is_boolean() const;
  bool is_string() const;
  bool is_number() const;
  bool is_array() const;
  bool is_object() const;

  // Arrays: element count and elements.
  std::size_t size() const;
  Node element(std::size_t index) const;

  // Objects: members in document order. A key given twice in the text appears twice here,
  // each with its own value; `repeated` marks every occurrence after the first.
  using Member = NodeMember;
  std::vector<Member> members() const;
  // The member that a plain JSON reader would keep for `key` (the last one given).
  std::optional<Node> find(std::string_view key) const;

  // The same value with every error placed at this value's end, as serde_json does for
  // content it had to buffer first (internally tagged and untagged enums).
  Node buffered() const;

  // Errors, worded and placed as serde_json words and places them.
  Error invalid_type(std::string_view expected) const;   // "invalid type: X, expected E"
  Error invalid_value(std::string_view expected) const;  // "invalid value: X, expected E"
  Error invalid_length(std::size_t length, std::string_view expected) const;
  Error missing_field(std::string_view field) const;
  Error duplicate_field(const Member& member) const;
  // An array holding more elements than a fixed-length reader takes.
  Error trailing_elements(std::size_t taken) const;
  // "unknown variant `x`, expected one of `a`, `b`"; this node must be a string.
  Error unknown_variant(const std::vector<std::string_view>& variants) const;
  Error custom(std::string message) const;  // any other message, placed at the value's end

  // What serde calls the unexpected value: "integer `5`", "string \"x\"", "map", ...
  std::string unexpected() const;

 private:
  friend class Document;
  Node(const Value* value, const detail::SourceNode* source, std::string_view text,
       std::optional<std::size_t> fixed);
  std::optional<Position> at(std::size_t offset) const;
  std::optional<Position> at_start() const;
  std::optional<Position> at_end() const;

  const Value* value_;
  const detail::SourceNode* source_ = nullptr;
  std::string_view text_;
  std::optional<std::size_t> fixed_;
};

struct NodeMember {
  std::string_view key;
  Node value;
  bool repeated = false;
  const detail::SourceMember* source = nullptr;
};

}  // namespace quorl::json
