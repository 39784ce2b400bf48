#include "json/growing_array_writer.hpp"

#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "json/dump.hpp"

namespace quorl::json {

namespace {

// Equal and written the same: nlohmann's == takes 1, 1u and 1.0 (and 0.0, -0.0) as equal,
// though each is written differently.
bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !identical(*i, *j)) return false;
      }
      return true;
    }
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (!identical(a[k], b[k])) return false;
      }
      return true;
    }
    case Value::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Value::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Value::value_t::number_integer:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Value::value_t::number_unsigned:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Value::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    case Value::value_t::binary:
      return a.get_binary() == b.get_binary();
    case Value::value_t::null:
    case Value::value_t::discarded:
      return true;
  }
  return false;
}

}  // namespace

std::string GrowingArrayWriter::dump(const Value& body) {
  if (!body.is_object()) return json::dump(body);
  auto found = body.find(key_);
  if (found == body.end() || !found->is_array()) return json::dump(body);

  std::lock_guard lock(mutex_);
  const Value& array = *found;
  std::vector<Value> elements;
  std::vector<std::string> texts;
  elements.reserve(array.size());
  texts.reserve(array.size());
  std::size_t array_bytes = 2;
  for (std::size_t k = 0; k < array.size(); ++k) {
    if (k < elements_.size() && identical(elements_[k], array[k])) {
      elements.push_back(std::move(elements_[k]));
      texts.push_back(std::move(texts_[k]));
    } else {
      elements.push_back(array[k]);
      texts.push_back(json::dump(array[k]));
    }
    array_bytes += texts.back().size() + 1;
  }
  elements_ = std::move(elements);
  texts_ = std::move(texts);

  // The object written member by member as dump() does, the array from its elements' texts.
  std::string out;
  out.reserve(array_bytes + 256);
  out += '{';
  for (auto member = body.begin(); member != body.end(); ++member) {
    if (member != body.begin()) out += ',';
    out += json::dump(Value(member.key()));
    out += ':';
    if (member == found) {
      out += '[';
      for (std::size_t k = 0; k < texts_.size(); ++k) {
        if (k > 0) out += ',';
        out += texts_[k];
      }
      out += ']';
    } else {
      out += json::dump(*member);
    }
  }
  out += '}';
  return out;
}

}  // namespace quorl::json
