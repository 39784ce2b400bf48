/*
 * Turns a parsed node into a bool, string, integer, double or raw value, checking the node's kind
 * before taking its value. The integer readers share one template, which tells a wrong kind from a
 * number that does not fit; failures come back as errors made from the node. The two helpers at
 * the top word what the record reader expected.
 */
#include "json/read.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace quorl::json {
namespace detail {

std::string record_expectation(std::string_view name) { return fmt::format("struct {}", name); }

std::string record_length_expectation(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} elements", name, fields);
}

}  // namespace detail

namespace {

// Integers are range-checked as serde does: a float is a wrong type, an integer out of range
// a wrong value.
template <class I>
Result<I> read_integer(const Node& node, std::string_view name) {
  // For uint8_t, 300 and -1 give invalid_value, while 1.0 matches neither branch and gives
  // invalid_type.
  const Value& v = node.value();
  // Must come before the is_number_integer test, which is true for unsigned numbers too: a value
  // above the int64_t maximum would wrap in the signed branch.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return static_cast<I>(n);
    }
    return tl::unexpected(node.invalid_value(name));
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (n >= std::numeric_limits<I>::min() && n <= std::numeric_limits<I>::max()) {
        return static_cast<I>(n);
      }
    } else if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<I>::max()) {
      return static_cast<I>(n);
    }
    return tl::unexpected(node.invalid_value(name));
  }
  return tl::unexpected(node.invalid_type(name));
}

}  // namespace

Result<bool> Reader<bool>::read(const Node& node) {
  if (!node.is_boolean()) return tl::unexpected(node.invalid_type("a boolean"));
  return node.value().get<bool>();
}

Result<std::string> Reader<std::string>::read(const Node& node) {
  if (!node.is_string()) return tl::unexpected(node.invalid_type("a string"));
  return node.value().get<std::string>();
}

Result<std::uint64_t> Reader<std::uint64_t>::read(const Node& node) {
  return read_integer<std::uint64_t>(node, "u64");
}
Result<std::int64_t> Reader<std::int64_t>::read(const Node& node) {
  return read_integer<std::int64_t>(node, "i64");
}
Result<std::uint32_t> Reader<std::uint32_t>::read(const Node& node) {
  return read_integer<std::uint32_t>(node, "u32");
}
Result<std::int32_t> Reader<std::int32_t>::read(const Node& node) {
  return read_integer<std::int32_t>(node, "i32");
}
Result<std::uint16_t> Reader<std::uint16_t>::read(const Node& node) {
  return read_integer<std::uint16_t>(node, "u16");
}
Result<std::uint8_t> Reader<std::uint8_t>::read(const Node& node) {
  return read_integer<std::uint8_t>(node, "u8");
}

Result<double> Reader<double>::read(const Node& node) {
  // Integers are accepted too, so 3 reads as 3.0; very large ones may lose precision in the
  // conversion.
  if (!node.is_number()) return tl::unexpected(node.invalid_type("f64"));
  return node.value().get<double>();
}

// Takes a node of any kind, null included, so this reader has no error path.
Result<Value> Reader<Value>::read(const Node& node) { return node.value(); }

}  // namespace quorl::json
