#pragma once

// How a record type declares its JSON fields once, for both reading (json/read.hpp) and
// writing (json/write.hpp).
//
//   struct Usage {
//     std::uint64_t prompt_tokens = 0;
//     std::optional<Details> details;   // optional: may be missing or null
//     std::string note;
//   };
//   // Beside the type, in the type's own namespace (found by argument-dependent lookup):
//   constexpr auto json_fields(const Usage*) {
//     return json::record("Usage",
//                         json::field("prompt_tokens", &Usage::prompt_tokens),
//                         json::field("prompt_tokens_details", &Usage::details).omit_if_none(),
//                         json::field("note", &Usage::note).or_default());
//   }
//
// Reading then follows serde_json's derive rules: an object with the fields in any order
// (unknown keys skipped, a field given twice is "duplicate field `x`", a required field
// missing is "missing field `x`"), or an array holding the fields in declaration order
// ("invalid length 1, expected struct Usage with 3 elements" when short, "trailing
// characters" when long). The record type must be default-constructible.
//
// String enumerations declare their names the same way:
//   enum class Detail { Low, High };
//   constexpr auto json_variants(const Detail*) {
//     return json::variants(std::pair{"low", Detail::Low}, std::pair{"high", Detail::High});
//   }

#include <array>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>
#include <utility>

#include "json/error.hpp"
#include "json/value.hpp"

namespace quorl::json {

class Node;

template <class T>
using Result = tl::expected<T, Error>;

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool defaulted = false;                      // missing -> the record's default for this member
  bool omit_none = false;                      // writing: an absent optional writes no key
  Result<M> (*reader)(const Node&) = nullptr;  // replaces the member type's own reader
  Value (*writer)(const M&) = nullptr;         // replaces the member type's own writer

  constexpr Field or_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  constexpr Field omit_if_none() const {
    Field f = *this;
    f.omit_none = true;
    return f;
  }
  constexpr Field read_with(Result<M> (*read)(const Node&)) const {
    Field f = *this;
    f.reader = read;
    return f;
  }
  constexpr Field write_with(Value (*write)(const M&)) const {
    Field f = *this;
    f.writer = write;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return Field<T, M>{name, member};
}

template <class... F>
struct RecordSpec {
  std::string_view name;
  std::tuple<F...> fields;
};

template <class... F>
constexpr RecordSpec<F...> record(std::string_view name, F... fields) {
  return RecordSpec<F...>{name, std::tuple<F...>(fields...)};
}

template <class E, std::size_t N>
struct VariantSpec {
  std::array<std::pair<std::string_view, E>, N> names;
};

template <class E, class... P>
constexpr VariantSpec<E, 1 + sizeof...(P)> variants(std::pair<const char*, E> first, P... rest) {
  return VariantSpec<E, 1 + sizeof...(P)>{
      {std::pair<std::string_view, E>{first.first, first.second},
       std::pair<std::string_view, E>{rest.first, rest.second}...}};
}

template <class T>
concept IsRecord = requires {
  json_fields(static_cast<const T*>(nullptr));
};

template <class T>
concept IsVariantEnum = requires {
  json_variants(static_cast<const T*>(nullptr));
};

template <class T>
constexpr auto record_spec() {
  return json_fields(static_cast<const T*>(nullptr));
}

template <class T>
constexpr auto variant_spec() {
  return json_variants(static_cast<const T*>(nullptr));
}

}  // namespace quorl::json
