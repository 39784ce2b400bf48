/*
 * Checks header names and values, and keeps headers as a flat list searched from front to back.
 * Names are lowercased when stored and compared without case on lookup, so callers may spell them
 * either way. The checks stand apart from the map, which never runs them itself.
 */
#include "http_client/header_map.hpp"

#include <algorithm>
#include <cctype>

#include "text/ascii.hpp"

namespace quorl::http_client {

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test without
    // this cast.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

bool is_valid_header_name(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != kSymbols.npos;
  });
}

void HeaderMap::append(std::string_view name, std::string value) {
  // Lowercasing here also lets the defaulted operator== treat maps differing just in name case as
  // equal.
  entries_.emplace_back(quorl::text::ascii_lowercase(name), std::move(value));
}

void HeaderMap::insert(std::string_view name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return quorl::text::equals_ignoring_ascii_case(e.first, name);
  });
  if (first == entries_.end()) {
    append(name, std::move(value));
    return;
  }
  first->second = std::move(value);
  // The search starts after first, so the entry just updated survives.
  entries_.erase(std::remove_if(std::next(first), entries_.end(),
                                [&](const Entry& e) {
                                  return quorl::text::equals_ignoring_ascii_case(e.first, name);
                                }),
                 entries_.end());
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& e : entries_) {
    // The view points into the stored entry, so changing the map can leave it dangling.
    if (quorl::text::equals_ignoring_ascii_case(e.first, name)) return e.second;
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (quorl::text::equals_ignoring_ascii_case(e.first, name)) out.push_back(e.second);
  }
  return out;
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) {
    return quorl::text::equals_ignoring_ascii_case(e.first, name);
  });
}

}  // namespace quorl::http_client
