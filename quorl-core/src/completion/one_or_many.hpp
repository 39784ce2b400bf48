/*
 * Keeps a list that cannot be empty by storing the first element apart from a vector of the
 * others, and connects that list to JSON. Of the ways to build one, only `many` can fail, since it
 * takes a container that may be empty. The JSON reader tests the array for emptiness before
 * calling `many`, so its caller gets a JSON error and not an EmptyListError.
 * `read_string_or_one_or_many` accepts looser input and hands arrays to that same reader, while
 * the writer walks the list through its iterators.
 */
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/node.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace quorl::completion {

// The failure of OneOrMany::many on an empty list. Its only text is its debug text.
struct EmptyListError {
  friend bool operator==(const EmptyListError&, const EmptyListError&) = default;
};
inline std::string debug(const EmptyListError&) { return "EmptyListError"; }

// A list that always holds at least one element: `first`, then `rest` in order.
// Values own their elements and copy deeply.
template <class T>
class OneOrMany {
 public:
  static OneOrMany one(T item) { return OneOrMany(std::move(item), {}); }

  static tl::expected<OneOrMany, EmptyListError> many(std::vector<T> items) {
    if (items.empty()) return tl::unexpected(EmptyListError{});
    // The front is moved out before the erase, which shifts the others down by one and keeps their
    // buffer for `rest`: {a, b, c} becomes first a and rest {b, c}. The shift makes this linear in
    // the list's length.
    T first = std::move(items.front());
    items.erase(items.begin());
    return OneOrMany(std::move(first), std::move(items));
  }

  const T& first() const { return first_; }
  T& first() { return first_; }
  const std::vector<T>& rest() const { return rest_; }
  std::vector<T>& rest() { return rest_; }
  std::size_t len() const { return 1 + rest_.size(); }

  // Iteration by value: the elements in list order.
  std::vector<T> into_vec() && {
    // Elements are moved, not copied, which is why the method needs an rvalue list. The list keeps
    // its length afterwards, but its elements are left moved-from.
    std::vector<T> out;
    out.reserve(len());
    out.push_back(std::move(first_));
    for (auto& item : rest_) out.push_back(std::move(item));
    return out;
  }

  // Converts every element in order; the first failure is returned and the rest dropped.
  template <class F>
  auto try_map(F convert) && {
    using R = std::invoke_result_t<F, T&&>;
    using U = typename R::value_type;
    using E = typename R::error_type;
    using Out = tl::expected<OneOrMany<U>, E>;
    // The first element is converted before the others, so when it fails `convert` is not called
    // again.
    R first = convert(std::move(first_));
    if (!first) return Out(tl::unexpected(std::move(first.error())));
    std::vector<U> rest;
    rest.reserve(rest_.size());
    for (auto& item : rest_) {
      R converted = convert(std::move(item));
      if (!converted) return Out(tl::unexpected(std::move(converted.error())));
      rest.push_back(std::move(*converted));
    }
    // `from_parts` is needed because OneOrMany<U> is a different class when U is not T, and its
    // constructor is private. `*first` is valid here since a failure has already returned.
    return Out(OneOrMany<U>::from_parts(std::move(*first), std::move(rest)));
  }

  static OneOrMany from_parts(T first, std::vector<T> rest) {
    return OneOrMany(std::move(first), std::move(rest));
  }

  // An iterator is the list's address and a position, so it survives a reallocation of `rest_` but
  // not the end of the list itself.
  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using Owner = std::conditional_t<Const, const OneOrMany, OneOrMany>;

    Iter() = default;
    Iter(Owner* list, std::size_t index) : list_(list), index_(index) {}
    // Position 0 is `first_` and position i is `rest_[i - 1]`, so position 2 of a three-element
    // list is `rest_[1]`. There is no bounds check: the end position must not be dereferenced.
    reference operator*() const { return index_ == 0 ? list_->first_ : list_->rest_[index_ - 1]; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      ++index_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++index_;
      return old;
    }
    // Only positions are compared, so the result has meaning only for two iterators of the same
    // list.
    friend bool operator==(const Iter& a, const Iter& b) { return a.index_ == b.index_; }

   private:
    Owner* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, len()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, len()); }

  friend bool operator==(const OneOrMany&, const OneOrMany&) = default;

 private:
  OneOrMany(T first, std::vector<T> rest) : first_(std::move(first)), rest_(std::move(rest)) {}

  T first_;
  std::vector<T> rest_;
};

// Reads a JSON string (one element made by `from_text`), an object (one element read by the
// element's reader) or a non-empty array into a OneOrMany.
template <class T, class FromText>
json::Result<OneOrMany<T>> read_string_or_one_or_many(const json::Node& node, FromText from_text) {
  if (node.is_string()) {
    return OneOrMany<T>::one(from_text(node.value().template get<std::string>()));
  }
  // `map` wraps the element that was read and passes a read error through unchanged.
  if (node.is_object()) return json::read<T>(node).map(&OneOrMany<T>::one);
  if (node.is_array()) return json::read<OneOrMany<T>>(node);
  return tl::unexpected(node.invalid_type("a string or sequence"));
}

}  // namespace quorl::completion

namespace quorl::json {

template <class T>
struct Reader<completion::OneOrMany<T>> {
  static Result<completion::OneOrMany<T>> read(const Node& node) {
    if (!node.is_array()) return tl::unexpected(node.invalid_type("a sequence"));
    // Tested before any element is read, so that an empty array is reported as a wrong length and
    // `many` below gets at least one item.
    if (node.size() == 0) {
      return tl::unexpected(node.invalid_length(0, "a sequence of at least one element"));
    }
    auto items = Reader<std::vector<T>>::read(node);
    if (!items) return tl::unexpected(std::move(items.error()));
    // The result of `many` is dereferenced without a test. That relies on the size check above and
    // on the vector reader giving an item for each array entry.
    return std::move(*completion::OneOrMany<T>::many(std::move(*items)));
  }
};

// Always an array, also for one element.
template <class T>
struct Writer<completion::OneOrMany<T>> {
  static Value write(const completion::OneOrMany<T>& list) {
    Value out = Value::array();
    for (const auto& item : list) out.push_back(Writer<T>::write(item));
    return out;
  }
};

}  // namespace quorl::json
