#pragma once

// Writing typed values as JSON, from the same field declarations the readers use
// (json/record.hpp): a record becomes an object with its fields in declaration order; an
// absent optional is null unless its field says omit_if_none(); a string enumeration writes
// its name.
//
//   json::Value v = json::to_value(usage);
//   std::string text = json::dump(json::to_value(usage));
//
// For another type, specialise Writer<T> with `static Value write(const T&)`.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/record.hpp"

namespace quorl::json {

template <class T>
struct Writer;

template <class T>
Value to_value(const T& value) {
  return Writer<T>::write(value);
}

template <class T>
requires(std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) struct Writer<T> {
  static Value write(const T& v) { return Value(v); }
};

template <>
struct Writer<Value> {
  static Value write(const Value& v) { return v; }
};

template <class T>
struct Writer<std::optional<T>> {
  static Value write(const std::optional<T>& v) { return v ? Writer<T>::write(*v) : Value(); }
};

template <class T>
struct Writer<std::vector<T>> {
  static Value write(const std::vector<T>& v) {
    Value out = Value::array();
    for (const auto& element : v) out.push_back(Writer<T>::write(element));
    return out;
  }
};

template <class T>
struct Writer<std::map<std::string, T>> {
  static Value write(const std::map<std::string, T>& v) {
    Value out = Value::object();
    for (const auto& [key, element] : v) out[key] = Writer<T>::write(element);
    return out;
  }
};

namespace detail {

template <class T, class M>
void write_field(Value& out, const Field<T, M>& f, const T& record) {
  const M& member = record.*(f.member);
  if constexpr (requires { member.has_value(); }) {
    if (f.omit_none && !member.has_value()) return;
  }
  out[std::string(f.name)] = f.writer ? f.writer(member) : Writer<M>::write(member);
}

}  // namespace detail

template <class T>
requires IsRecord<T>
struct Writer<T> {
  static Value write(const T& record) {
    static constexpr auto spec = record_spec<T>();
    Value out = Value::object();
    std::apply([&](const auto&... f) { (detail::write_field(out, f, record), ...); }, spec.fields);
    return out;
  }
};

template <class E>
requires IsVariantEnum<E>
struct Writer<E> {
  static Value write(const E& value) {
    static constexpr auto spec = variant_spec<E>();
    for (const auto& [name, v] : spec.names) {
      if (v == value) return Value(std::string(name));
    }
    return Value();
  }
};

}  // namespace quorl::json
