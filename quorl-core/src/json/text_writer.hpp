#pragma once

// Writes JSON text straight from a sequence of calls, for wire bodies whose shape an in-memory
// object cannot hold: a key written twice stays twice, in the order written.
//
//   json::TextWriter w(json::TextWriter::Style::Compact);
//   w.begin_object().key("a").value(json::Value(1)).key("a").null().end_object();
//   std::string text = std::move(w).take();   // {"a":1,"a":null}
//
// The indented style puts each key and element on a line of its own, two spaces per level
// ("key": value), and writes empty objects and arrays as {} and []: the same text as
// json::Value::dump(2). Strings are written as UTF-8 with invalid bytes as U+FFFD. Callers
// keep the calls balanced; the writer does not check them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace quorl::json {

class TextWriter {
 public:
  enum class Style { Compact, Indented };

  explicit TextWriter(Style style = Style::Compact) : style_(style) {}

  TextWriter& begin_object();
  TextWriter& end_object();
  TextWriter& begin_array();
  TextWriter& end_array();
  // The key of the next member of the innermost object.
  TextWriter& key(std::string_view key);
  // A whole JSON value in the current place.
  TextWriter& value(const Value& value);
  TextWriter& string(std::string_view text);
  TextWriter& boolean(bool b);
  TextWriter& null();
  // A value already written as JSON text in this writer's style, in the current place.
  TextWriter& raw(std::string_view text);

  std::string take() && { return std::move(out_); }

 private:
  struct Level {
    bool empty = true;
  };
  // Separator and indentation before a value, unless it follows its key.
  void before_value();
  void newline_indent(std::size_t depth);
  void close(char bracket);
  void quoted(std::string_view text);

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace quorl::json
