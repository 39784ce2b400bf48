#pragma once

// Strict reading of JSON into typed records, with serde_json's messages.
//
//   auto usage = json::from_str<Usage>(text);     // positions: "... at line 1 column 8"
//   auto usage = json::from_value<Usage>(value);  // no positions
//   if (!usage) log(usage.error().to_string());
//
// Readers exist for bool, std::string, the integer types (range-checked), double, Value (any
// JSON), std::optional (null or missing -> nullopt), std::vector ("a sequence"),
// std::map<std::string, T> ("a map"), records (json/record.hpp) and string enumerations. For
// another type, specialise Reader<T> with `static Result<T> read(const Node&)` and make its
// errors from the Node (invalid_type, missing_field, custom, ...).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/node.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"

namespace quorl::json {

template <class T>
struct Reader;

template <class T>
Result<T> read(const Node& node) {
  return Reader<T>::read(node);
}

template <class T>
Result<T> from_value(const Value& value) {
  return Reader<T>::read(Node(value));
}

template <class T>
Result<T> from_str(std::string_view text) {
  auto document = Document::parse(text);
  if (!document) return tl::unexpected(std::move(document.error()));
  return Reader<T>::read(document->root());
}

#define QUORL_JSON_READER(T)                 \
  template <>                                \
  struct Reader<T> {                         \
    static Result<T> read(const Node& node); \
  };
QUORL_JSON_READER(bool)
QUORL_JSON_READER(std::string)
QUORL_JSON_READER(std::uint64_t)
QUORL_JSON_READER(std::int64_t)
QUORL_JSON_READER(std::uint32_t)
QUORL_JSON_READER(std::int32_t)
QUORL_JSON_READER(std::uint16_t)
QUORL_JSON_READER(std::uint8_t)
QUORL_JSON_READER(double)
QUORL_JSON_READER(Value)
#undef QUORL_JSON_READER

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Node& node) {
    if (node.is_null()) return std::optional<T>();
    return Reader<T>::read(node).map([](T&& v) { return std::optional<T>(std::move(v)); });
  }
};

// The reader of a member its record can do without (metadata nothing needs): null, or a value
// that does not read as M, reads as M's default, and `dropped` hears why in the second case.
// Declared as `field(...).or_default().read_with(&read_or_default<M, &dropped>)`.
template <class M, void (*Dropped)(const Error&)>
Result<M> read_or_default(const Node& node) {
  if (node.is_null()) return M{};
  auto value = Reader<M>::read(node);
  if (!value) {
    Dropped(value.error());
    return M{};
  }
  return value;
}

// The member `key` of an object read as T; none when the value is not an object, or the member
// is missing or does not read.
template <class T>
std::optional<T> member_or_none(const Node& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (!member) return std::nullopt;
  auto value = Reader<T>::read(*member);
  if (!value) return std::nullopt;
  return std::move(*value);
}

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Node& node) {
    if (!node.is_array()) return tl::unexpected(node.invalid_type("a sequence"));
    std::vector<T> out;
    out.reserve(node.size());
    for (std::size_t i = 0; i < node.size(); ++i) {
      auto element = Reader<T>::read(node.element(i));
      if (!element) return tl::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Node& node) {
    if (!node.is_object()) return tl::unexpected(node.invalid_type("a map"));
    std::map<std::string, T> out;
    for (const auto& member : node.members()) {
      auto v = Reader<T>::read(member.value);
      if (!v) return tl::unexpected(std::move(v.error()));
      out.insert_or_assign(std::string(member.key), std::move(*v));
    }
    return out;
  }
};

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class T, class M>
Result<M> read_field(const Field<T, M>& f, const Node& node) {
  return f.reader ? f.reader(node) : Reader<M>::read(node);
}

// A field that may be left out of the object form.
template <class T, class M>
bool may_be_missing(const Field<T, M>& f) {
  return f.defaulted || (IsOptional<M>::value && f.reader == nullptr);
}

std::string record_expectation(std::string_view name);
std::string record_length_expectation(std::string_view name, std::size_t fields);

}  // namespace detail

template <class T>
requires IsRecord<T>
struct Reader<T> {
  static Result<T> read(const Node& node) {
    static constexpr auto spec = record_spec<T>();
    constexpr std::size_t kCount = std::tuple_size_v<decltype(spec.fields)>;
    T out{};
    std::optional<Error> error;
    if (node.is_object()) {
      std::array<bool, kCount> seen{};
      for (const auto& member : node.members()) {
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    std::size_t i = index++;
                    if (error || f.name != member.key) return;
                    if (seen[i]) {
                      error = node.duplicate_field(member);
                      return;
                    }
                    seen[i] = true;
                    auto v = detail::read_field(f, member.value);
                    if (v) {
                      out.*(f.member) = std::move(*v);
                    } else {
                      error = std::move(v.error());
                    }
                  }(),
                  ...);
            },
            spec.fields);
        if (error) return tl::unexpected(std::move(*error));
      }
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  std::size_t i = index++;
                  if (!error && !seen[i] && !detail::may_be_missing(f)) {
                    error = node.missing_field(f.name);
                  }
                }(),
                ...);
          },
          spec.fields);
    } else if (node.is_array()) {
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  std::size_t i = index++;
                  if (error) return;
                  if (i >= node.size()) {
                    if (!f.defaulted) {
                      error = node.invalid_length(
                          i, detail::record_length_expectation(spec.name, kCount));
                    }
                    return;
                  }
                  auto v = detail::read_field(f, node.element(i));
                  if (v) {
                    out.*(f.member) = std::move(*v);
                  } else {
                    error = std::move(v.error());
                  }
                }(),
                ...);
          },
          spec.fields);
      if (!error && node.size() > kCount) error = node.trailing_elements(kCount);
    } else {
      error = node.invalid_type(detail::record_expectation(spec.name));
    }
    if (error) return tl::unexpected(std::move(*error));
    return out;
  }
};

template <class E>
requires IsVariantEnum<E>
struct Reader<E> {
  static Result<E> read(const Node& node) {
    static constexpr auto spec = variant_spec<E>();
    if (!node.is_string()) return tl::unexpected(node.invalid_type("string or map"));
    auto text = Reader<std::string>::read(node);
    for (const auto& [name, value] : spec.names) {
      if (name == *text) return value;
    }
    std::vector<std::string_view> names;
    for (const auto& entry : spec.names) names.push_back(entry.first);
    return tl::unexpected(node.unknown_variant(names));
  }
};

}  // namespace quorl::json
