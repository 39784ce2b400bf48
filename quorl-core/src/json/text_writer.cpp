/*
 * Appends JSON text to one buffer as the calls arrive, keeping a stack of open objects and arrays.
 * Each value or key first goes through before_value, which uses the innermost level and the
 * after-key flag to decide on comma and line break.
 */
#include "json/text_writer.hpp"

#include <nlohmann/json.hpp>

#include "json/dump.hpp"
#include "json/string_text.hpp"

namespace quorl::json {

void TextWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void TextWriter::before_value() {
  // The key already wrote the separator for this member, so its value adds none and only clears
  // the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == Style::Indented) newline_indent(levels_.size());
}

TextWriter& TextWriter::begin_object() {
  before_value();
  // Pushed after before_value, so that the comma is decided by the enclosing level and not by the
  // new one.
  out_.push_back('{');
  levels_.push_back(Level{});
  return *this;
}

TextWriter& TextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back(Level{});
  return *this;
}

void TextWriter::close(char bracket) {
  const bool empty = levels_.back().empty;
  // Popped before indenting, so the bracket lines up with the line that opened it: closing a level
  // at depth 2 indents by 2 spaces, not 4.
  levels_.pop_back();
  if (style_ == Style::Indented && !empty) newline_indent(levels_.size());
  out_.push_back(bracket);
}

TextWriter& TextWriter::end_object() {
  close('}');
  return *this;
}

TextWriter& TextWriter::end_array() {
  close(']');
  return *this;
}

TextWriter& TextWriter::key(std::string_view key) {
  before_value();
  quoted(key);
  out_.push_back(':');
  if (style_ == Style::Indented) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

void TextWriter::quoted(std::string_view text) { append_quoted(out_, text); }

TextWriter& TextWriter::string(std::string_view text) {
  before_value();
  quoted(text);
  return *this;
}

TextWriter& TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

TextWriter& TextWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

TextWriter& TextWriter::raw(std::string_view text) {
  before_value();
  // Copied unchanged, so in the indented style any inner lines must already carry the indentation
  // for this depth.
  out_ += text;
  return *this;
}

TextWriter& TextWriter::value(const Value& value) {
  if (value.is_object()) {
    begin_object();
    // Recurses once per nesting level, through the same calls a caller would make, so commas and
    // indentation follow the surrounding text.
    for (auto it = value.begin(); it != value.end(); ++it) key(it.key()).value(it.value());
    return end_object();
  }
  if (value.is_array()) {
    begin_array();
    for (const auto& element : value) this->value(element);
    return end_array();
  }
  before_value();
  dump_into(out_, value);
  return *this;
}

}  // namespace quorl::json
