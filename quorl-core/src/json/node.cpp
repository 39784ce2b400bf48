/*
 * Walks a value and a parallel tree of source offsets together, and turns reading failures into
 * errors with text positions. element, find and members step down both trees at once and pass the
 * text and any fixed offset on to the child nodes. The error makers word the value through
 * unexpected and turn an offset into line and column only when an error is made. A node without a
 * source tree makes errors with no position, and buffered pins a whole subtree's errors to one
 * offset.
 */
#include "json/node.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "json/debug_text.hpp"
#include "json/source_map.hpp"

namespace quorl::json {
namespace {

// serde prints floats the Rust way, with ".0" on whole numbers.
std::string float_text(double d) {
  // 3.0 formats as "3" and becomes "3.0", while 2.5 and 1e+20 stay as they are. The "n" in the
  // search set keeps "inf" and "nan" from gaining a suffix.
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Source and fixed offset stay empty, which is how at_start and at_end know to give no position.
Node::Node(const Value& value) : value_(&value) {}

Node::Node(const Value* value, const detail::SourceNode* source, std::string_view text,
           std::optional<std::size_t> fixed)
    : value_(value), source_(source), text_(text), fixed_(fixed) {}

bool Node::is_null() const { return value_->is_null(); }
bool Node::is_boolean() const { return value_->is_boolean(); }
bool Node::is_string() const { return value_->is_string(); }
bool Node::is_number() const { return value_->is_number(); }
bool Node::is_array() const { return value_->is_array(); }
bool Node::is_object() const { return value_->is_object(); }

// Objects and scalars count as 0 here, although the value's own size() would give them another
// number.
std::size_t Node::size() const { return value_->is_array() ? value_->size() : 0; }

Node Node::element(std::size_t index) const {
  // Only the source lookup is bounds-checked. The value below is indexed unchecked, so the caller
  // must keep index under size().
  const detail::SourceNode* source =
      source_ && index < source_->elements.size() ? &source_->elements[index] : nullptr;
  return Node(&(*value_)[index], source, text_, fixed_);
}

std::vector<Node::Member> Node::members() const {
  std::vector<Member> out;
  if (!value_->is_object()) return out;
  // Without source text no repeats are known: the object holds one entry per key, so nothing is
  // marked repeated.
  if (!source_) {
    out.reserve(value_->size());
    for (auto it = value_->begin(); it != value_->end(); ++it) {
      out.push_back(Member{it.key(), Node(&it.value(), nullptr, text_, fixed_), false, nullptr});
    }
    return out;
  }
  out.reserve(source_->members.size());
  // A key's value sits in the object in the order of the key's first appearance in the text.
  const auto& object = value_->get_ref<const Value::object_t&>();
  // Maps a key to its slot in the object. For {"a":1,"b":2,"a":3}, a gets 0, b gets 1, and the
  // second a finds 0 again and is marked repeated. The first a then shows its superseded value 1,
  // and the last reads 3 from slot 0. This needs the object's order unchanged since parsing.
  std::unordered_map<std::string_view, std::size_t> seen;
  for (const auto& m : source_->members) {
    auto [at, added] = seen.try_emplace(m.key, seen.size());
    bool repeated = !added;
    const Value* v = m.superseded ? m.superseded.get() : &object.begin()[at->second].second;
    out.push_back(Member{m.key, Node(v, &m.node, text_, fixed_), repeated, &m});
  }
  return out;
}

std::optional<Node> Node::find(std::string_view key) const {
  if (!value_->is_object()) return std::nullopt;
  auto it = value_->find(std::string(key));
  if (it == value_->end()) return std::nullopt;
  const detail::SourceNode* source = nullptr;
  if (source_) {
    // The parser leaves one member per key without a superseded value, the last one given, so this
    // offset belongs to the value found above.
    for (const auto& m : source_->members) {
      if (m.key == key && !m.superseded) source = &m.node;
    }
  }
  return Node(&it.value(), source, text_, fixed_);
}

Node Node::buffered() const {
  // An offset fixed earlier wins, so buffering a child of a buffered node keeps the outer node's
  // end.
  if (fixed_ || !source_) return *this;
  // The source stays: members still show every repeated key, only the positions are fixed.
  return Node(value_, source_, text_, source_->end);
}

std::optional<Position> Node::at(std::size_t offset) const {
  if (fixed_) offset = *fixed_;
  Position p;
  // Counts from the start of the text, so the cost grows with the offset. Columns count bytes, and
  // an offset past the text stops at its end.
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

std::optional<Position> Node::at_start() const {
  if (fixed_) return at(*fixed_);
  if (!source_) return std::nullopt;
  return at(source_->start);
}

std::optional<Position> Node::at_end() const {
  if (fixed_) return at(*fixed_);
  if (!source_) return std::nullopt;
  return at(source_->end);
}

std::string Node::unexpected() const {
  const Value& v = *value_;
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    // Unsigned numbers are read separately because those above the int64 maximum would come out
    // negative through the signed branch.
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string:
      return "string " + debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

Error Node::invalid_type(std::string_view expected) const {
  // serde_json reports a wrong scalar after reading it, a wrong map or sequence before it.
  auto where = is_array() || is_object() ? at_start() : at_end();
  return Error(fmt::format("invalid type: {}, expected {}", unexpected(), expected), where);
}

Error Node::invalid_value(std::string_view expected) const {
  return Error(fmt::format("invalid value: {}, expected {}", unexpected(), expected), at_end());
}

Error Node::invalid_length(std::size_t length, std::string_view expected) const {
  return Error(fmt::format("invalid length {}, expected {}", length, expected), at_end());
}

Error Node::missing_field(std::string_view field) const {
  return Error(fmt::format("missing field `{}`", field), at_end());
}

Error Node::duplicate_field(const Member& member) const {
  std::optional<Position> where;
  if (fixed_) {
    where = at(*fixed_);
  } else if (member.source) {
    // Moves from the key's closing quote over whitespace to the colon. In {"a": 1, "a" : 2}
    // key_end is 12 and the offset used is 13.
    std::size_t i = member.source->key_end;
    while (i < text_.size() &&
           (text_[i] == ' ' || text_[i] == '\n' || text_[i] == '\t' || text_[i] == '\r')) {
      ++i;
    }
    where = at(i);
  }
  return Error(fmt::format("duplicate field `{}`", member.key), where);
}

Error Node::trailing_elements(std::size_t taken) const {
  if (source_ && !fixed_ && taken < source_->elements.size()) {
    // Points at the first byte of the first element not taken: in [1, 2, 3] with two taken, start
    // is 7 and the offset used is 8. In-memory and buffered nodes report the length instead.
    std::size_t next = source_->elements[taken].start;
    return Error("trailing characters", at(std::min(text_.size(), next + 1)));
  }
  return Error(fmt::format("invalid length {}, expected fewer elements in array", size()),
               at_end());
}

Error Node::unknown_variant(const std::vector<std::string_view>& variants) const {
  std::string name = is_string() ? value_->get<std::string>() : std::string();
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
  } else if (variants.size() == 1) {
    expected = fmt::format("expected `{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return Error(fmt::format("unknown variant `{}`, {}", name, expected), at_end());
}

Error Node::custom(std::string message) const { return Error(std::move(message), at_end()); }

}  // namespace quorl::json
