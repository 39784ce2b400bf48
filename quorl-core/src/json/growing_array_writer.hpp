#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace quorl::json {

// Writes a sequence of object bodies whose array under `key` mostly repeats the last body's,
// as a conversation's requests do: an element identical (same types, same bits) to the one at
// its place last time is copied from the text written then, so a body costs its new elements.
// The text is always json::dump(body). One writer may serve several threads.
class GrowingArrayWriter {
 public:
  explicit GrowingArrayWriter(std::string key) : key_(std::move(key)) {}

  std::string dump(const Value& body);

 private:
  std::string key_;
  std::mutex mutex_;
  std::vector<Value> elements_;  // the last body's array and each element's text
  std::vector<std::string> texts_;
};

}  // namespace quorl::json
