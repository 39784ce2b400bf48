// HTTP header maps: names compared without regard to letter case, several values per name,
// entries kept in insertion order (the order they go on the wire).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::http_client {

// A legal header value: no byte below 0x20 other than the tab, and not 0x7F. Bytes from 0x80 up
// are accepted.
bool is_valid_header_value(std::string_view value);
// A legal header name: one or more token characters.
bool is_valid_header_name(std::string_view name);

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;  // name (lower case), value

  // Adds an entry after the existing ones, even when the name is present. Callers check
  // validity first (RequestBuilder does); the map itself accepts anything.
  void append(std::string_view name, std::string value);
  // Sets the single value of `name`: the first entry of that name keeps its place and takes the
  // value, later ones are removed; appended when the name is absent.
  void insert(std::string_view name, std::string value);
  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Removes every entry of `name`; the others keep their order.
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace quorl::http_client
